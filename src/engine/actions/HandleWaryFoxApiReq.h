// HandleWaryFoxApiReq: the service API. Every message on the service's
// command topic whose envelope service is "wary_fox" comes here (through the
// onWaryFoxApiCall rule); the envelope type picks the command:
//   "cmd.wary_fox.resync"             the Z-Wave, then the Zigbee inventory
//                                     load, on the resync task (no answer)
//   "cmd.wary_fox.get_all_devices"    "evt.wary_fox.device_list_report": every
//                                     record, TimeSinceLastContact refreshed
//   "cmd.wary_fox.get_devices_status" "evt.wary_fox.get_devices_status": the
//                                     status rows
//   "cmd.systest.run_mdu_rifle",
//   "cmd.systest.get_mdu_rifle_report" the siren sweep test (HandleSirenTest)
// Answers go out on the service event topic with service "wary_fox" and the
// request's "uid" as "corid"; other types are ignored. The answers to the
// two device requests and to the report request are made under the record
// lock and only collected: the caller publishes them (PublishAnswers) once
// it has released the lock. The answers of a siren test run go out from its
// own task.
//
// The resync task and the siren sweep test are the ServiceApi's, which
// outlives the requests.
//
// Thread-safety: one use by one task (the listener, which holds MonDB's
// record lock around the rule); nothing here waits: the resync runs on its
// own task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/MonDB.h"
#include "engine/Dependencies.h"
#include "engine/ServiceApi.h"

namespace waryfox::engine::actions {

// The service's command topic: the one topic its requests are taken from
// (as received, any global prefix taken off). The broker's access list lets
// only operators publish on it.
inline constexpr std::string_view kServiceCommandTopic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";

class HandleWaryFoxApiReq {
 public:
  // The answers are appended to *answers.
  HandleWaryFoxApiReq(const Dependencies& deps, ServiceApi* api,
                      std::vector<velmkit::VelmMessage>* answers)
      : deps_(deps), api_(api), answers_(answers) {}

  util::Status ExecuteOn(const db::RecordLock& held, const velmkit::Message& message)
      REQUIRES(db::kRecords);

 private:
  // Starts the resync unless one runs already (then it is logged and dropped).
  void Resync();
  // The two siren sweep test commands.
  util::Status HandleSirenTest(const db::RecordLock& held, const velmkit::VelmMessage& request)
      REQUIRES(db::kRecords);
  void Answer(const velmkit::VelmMessage& request, const std::string& type,
              velmkit::VelmValue value);

  const Dependencies& deps_;
  ServiceApi* api_;
  std::vector<velmkit::VelmMessage>* answers_;
};

// Publishes the collected answers in order and clears the list (a failed
// answer is not retried).
void PublishAnswers(velmkit::Bus* velm, std::vector<velmkit::VelmMessage>* answers);

}  // namespace waryfox::engine::actions
