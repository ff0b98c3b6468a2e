// Every device rule given what it does not expect: the other kind of
// subject, nothing, or a message without an envelope. None matches, none
// crashes, and Execute returns the cast error.
#include <string>

#include <gtest/gtest.h>

#include "Drivers.h"
#include "db/RecordMutex.h"
#include "engine/RuleDeclaration.h"

namespace waryfox::engine::testing {
namespace {

TEST(SubjectsTest, RulesRejectSubjectsOfTheOtherKind) {
  Scenario s;
  auto dev = s.Add(s.Device("12", "flir_climax_smoke"));
  MessagePtr msg = SignOfLife("12");
  int rules = 0;
  for (auto names : {ListenerRules(), CheckingRules()}) {
    const bool event_rules = names.front() == ListenerRules().front();
    for (std::string_view name : names) {
      Rule* rule = s.registry->GetRule(name);
      if (rule == nullptr) continue;
      ++rules;
      SCOPED_TRACE(std::string(name));
      const Subject wrong = event_rules ? Subject(dev) : Subject(msg);
      for (const Subject& subject : {wrong, Subject()}) {
        db::RecordLock lock(&s.mdb->records_mu());
        EXPECT_FALSE(rule->IsMatch(subject, {"false"}));
        util::Status st = rule->Execute(subject);
        // onExclusionReport reports a wrong subject in words of its own.
        const char* want = name == "onExclusionReport"
                               ? "failed to cast exclusion report to velmkit.Message"
                               : "expected input type is: ";
        EXPECT_NE(st.message().find(want), std::string::npos) << st.message();
      }
    }
  }
  EXPECT_EQ(rules, 27);
  EXPECT_TRUE(s.velm.All().empty());
}

TEST(SubjectsTest, MessageWithoutEnvelopeMatchesNoRule) {
  Scenario s;
  s.Add(s.Device("12", "ac"));
  auto msg = std::make_shared<velmkit::Message>(*SignOfLife("12"));
  msg->Payload = nullptr;
  EXPECT_TRUE(Dispatch(s, msg).rules.empty());
}

}  // namespace
}  // namespace waryfox::engine::testing
