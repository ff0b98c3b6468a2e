// The rule framework: casts, value maps, device look-up, the active-rule
// bookkeeping (cancel, remove, mark active, raise-and-record), cancellation
// between rules and the registry table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Scenario.h"
#include "engine/RuleBase.h"
#include "engine/RuleRegistry.h"

namespace waryfox::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Scenario;

// A rule that does nothing but carry a name: the framework's steps are
// driven from the test.
class PlainRule : public RuleBase {
 public:
  PlainRule(std::shared_ptr<RuleCommon> common, std::string name)
      : RuleBase(std::move(common), std::move(name)) {}
  std::string Description() const override { return "test rule"; }
  util::Status Execute(const Subject&) override { return util::Status::OK(); }
  bool IsMatch(const Subject&, const Flags&) override { return false; }
  using RuleBase::RaiseAndRecord;
};

// A registry of plain rules under the given names, with `cancels` as the
// cancellation set of the first.
struct PlainRegistry {
  PlainRegistry(Scenario& s, std::vector<std::string> names, std::vector<std::string> cancels) {
    RuleContext context = s.registry->context();
    registry = std::make_unique<RuleRegistry>(context);
    for (const auto& n : names)
      registry->Add(std::make_unique<PlainRule>(registry->NewCommon(), n));
    for (const auto& c : cancels) registry->GetRule(names[0])->AddCancelableRules(c);
  }
  PlainRule* Get(std::string_view name) { return static_cast<PlainRule*>(registry->GetRule(name)); }
  std::unique_ptr<RuleRegistry> registry;
};

TEST(SubjectTest, CastsNameWhatTheyGot) {
  auto device = std::make_shared<db::Device>();
  auto message = Scenario::Event("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0", "evt.x", "s",
                                 "string", "v");
  struct Case {
    Subject subject;
    std::string device_error;
    std::string message_error;
  };
  std::vector<Case> cases = {
      {Subject(device), "", "expected input type is: velmkit.Message, received was:  *db.Device"},
      {Subject(message), "expected input type is: db.Device, received was:  *velmkit.Message", ""},
      {Subject(), "expected input type is: db.Device, received was:  <nil>",
       "expected input type is: velmkit.Message, received was:  <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject.TypeName());
    auto d = CastToDevice(c.subject);
    EXPECT_EQ(d.ok() ? "" : d.status().message(), c.device_error);
    auto m = CastToVelmMessage(c.subject);
    EXPECT_EQ(m.ok() ? "" : m.status().message(), c.message_error);
  }
}

TEST(RuleCommonTest, ValueMapOfEachValueType) {
  Scenario s;
  RuleCommon& common = *s.registry->NewCommon();
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
  struct Case {
    std::string name;
    Subject subject;
    nlohmann::json want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"object",
       Scenario::Event(topic, "evt.ping.report", "zwave-ad", "object",
                       {{"address", "12"}, {"status", "SUCCESS"}, {"n", 3}}),
       {{"address", "12"}, {"status", "SUCCESS"}, {"n", 3}},
       ""},
      {"str_map",
       Scenario::Event(topic, "evt.ping.report", "zwave-ad", "str_map", {{"address", "7"}}),
       {{"address", "7"}},
       ""},
      {"string", Scenario::Event(topic, "evt.x", "s", "string", "abc"), nlohmann::json::object(),
       "unsupported value type: string"},
      {"object without value",
       Scenario::Received(topic, {{"type", "evt.x"}, {"serv", "s"}, {"val_t", "object"}}),
       nlohmann::json::object(), "payloadBytes of message is nil"},
      {"a device", Subject(std::make_shared<db::Device>()), nlohmann::json::object(),
       "expected input type is: velmkit.Message, received was:  *db.Device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [map, st] = common.ToValueMap(c.subject);
    EXPECT_EQ(map, c.want);
    EXPECT_EQ(st.message(), c.error);
  }
}

TEST(RuleCommonTest, ExtractDeviceByAddressAndTechnology) {
  Scenario s;
  s.Add(s.Device("12"));
  RuleCommon& common = *s.registry->NewCommon();
  auto found = common.ExtractDevice({{"address", "12"}}, "zw");
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ((*found)->Address, "12");
  EXPECT_EQ(common.ExtractDevice({{"address", " \t"}}, "zw").status().message(),
            "message do not contain device address ");
  EXPECT_EQ(common.ExtractDevice({{"address", 12}}, "zw").status().message(),
            "message do not contain device address ");
  EXPECT_EQ(common.ExtractDevice({{"address", "12"}}, "zigbee").status().message(),
            "device with address 12 could not be found in db ");
}

}  // namespace
}  // namespace waryfox::engine
