// StoreTool: the operator's tool for a hub's store file.
//   dump FILE                      the bucket sequence and every record (store form JSON)
//   load FILE [--one-transaction]  stores the records of such a document read from `in`
//   check FILE                     the engine's consistency check, a decode of every record
//                                  (and of the service's blind-time record) and the
//                                  device-address check of every address
//   age FILE MINUTES               moves every time stamp of every record (and of the
//                                  service's blind-time record) MINUTES back, in one
//                                  transaction: the store as it would be had its
//                                  daemon stopped that much earlier
//   --version, -V                  the program's version
// Exit status 0 on success, 1 on problems, 2 on usage errors. A file held
// by another process gives an "in use" error after `lock_wait`.
//
// Thread-safety: one run per instance.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "util/Time.h"

namespace waryfox::tools {

class StoreTool {
 public:
  StoreTool(std::istream& in, std::ostream& out, std::ostream& err,
            util::Duration lock_wait = std::chrono::seconds(2))
      : in_(in), out_(out), err_(err), lock_wait_(lock_wait) {}

  // args: the arguments after the program name.
  int Run(const std::vector<std::string>& args);

 private:
  int Usage(const std::string& problem);
  int Dump(const std::string& path);
  int Load(const std::string& path, bool one_transaction);
  int Check(const std::string& path);
  int Age(const std::string& path, util::Duration by);

  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  util::Duration lock_wait_;
};

}  // namespace waryfox::tools
