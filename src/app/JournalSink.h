// JournalSink: the service's log lines as the systemd journal wants them,
// for when standard error is the journal (a unit's default). The journal
// takes a line holding escape sequences for binary data ("[62B blob data]"
// in journalctl), so the colour codes go; and the line's level becomes its
// syslog priority in front ("<3>" error, "<4>" warning, "<6>" info, "<7>"
// debug), so that `journalctl -p` filters by level. Everything else of the
// line stays as the logger wrote it.
//
// Thread-safety: as the wrapped sink (the Logger serialises its writes).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/Logger.h"

namespace waryfox::app {

class JournalSink : public log::LogSink {
 public:
  explicit JournalSink(std::shared_ptr<log::LogSink> out) : out_(std::move(out)) {}

  void Write(std::string_view line) override { out_->Write(ForJournal(line)); }
  void Flush() override { out_->Flush(); }

  // `line` (in the service layout) without colour codes, with its priority.
  static std::string ForJournal(std::string_view line);
  // True when the file descriptor `fd` is the journal stream systemd named
  // in JOURNAL_STREAM ("device:inode").
  static bool IsJournal(int fd);

 private:
  std::shared_ptr<log::LogSink> out_;
};

}  // namespace waryfox::app
