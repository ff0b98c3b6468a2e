#include "StoreTool.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "db/DeviceCodec.h"
#include "db/MonDB.h"
#include "db/StoreForm.h"
#include "kv/DB.h"
#include "kv/LockWaitEnv.h"
#include "util/Version.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::tools {

namespace {

using util::Status;

constexpr const char* kUsage =
    "usage: waryfox-store dump FILE\n"
    "       waryfox-store load FILE [--one-transaction]   (document on standard input)\n"
    "       waryfox-store check FILE\n"
    "       waryfox-store age FILE MINUTES   (every time stamp moved MINUTES back)\n"
    "       waryfox-store --version\n";

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The identifier a key stands for, when it is an 8-byte key.
std::optional<int64_t> KeyID(std::string_view key) {
  if (key.size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (unsigned char c : key) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

std::string KeyText(std::string_view key) {
  auto id = KeyID(key);
  return id ? std::to_string(*id) : "0x" + Hex(key);
}

struct Opened {
  std::unique_ptr<kv::LockWaitEnv> env;
  std::unique_ptr<kv::DB> db;
};

// Opens path, waiting for its lock at most `wait`; prints the error on failure.
std::optional<Opened> Open(const std::string& path, bool read_only, util::Duration wait,
                           std::ostream& err) {
  Opened o;
  o.env = std::make_unique<kv::LockWaitEnv>(kv::Env::Default(), wait);
  kv::Options options;
  options.read_only = read_only;
  options.env = o.env.get();
  auto db = kv::DB::Open(path, options);
  if (!db.ok()) {
    if (o.env->timed_out()) {
      err << "waryfox-store: " << path
          << " is in use by another process (a running daemon?); stop it and try again\n";
    } else {
      err << "waryfox-store: cannot open " << path << ": " << db.status().message() << "\n";
    }
    return std::nullopt;
  }
  o.db = std::move(db).value();
  return o;
}

std::string DumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int StoreTool::Usage(const std::string& problem) {
  if (!problem.empty()) err_ << "waryfox-store: " << problem << "\n";
  err_ << kUsage;
  return 2;
}

int StoreTool::Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("no command given");
  const std::string& cmd = args[0];
  if (cmd == "-V" || cmd == "--version") {
    out_ << util::VersionLine("waryfox-store");
    return 0;
  }
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    out_ << kUsage;
    return 0;
  }
  if (cmd == "dump" || cmd == "check") {
    if (args.size() != 2) return Usage(cmd + " takes exactly one FILE");
    return cmd == "dump" ? Dump(args[1]) : Check(args[1]);
  }
  if (cmd == "load") {
    std::optional<std::string> file;
    bool one = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--one-transaction") {
        one = true;
      } else if (args[i].rfind("-", 0) == 0 && args[i] != "-") {
        return Usage("unknown option " + args[i]);
      } else if (!file) {
        file = args[i];
      } else {
        return Usage("load takes one FILE");
      }
    }
    if (!file) return Usage("load needs a FILE");
    return Load(*file, one);
  }
  if (cmd == "age") {
    if (args.size() != 3) return Usage("age takes a FILE and a number of MINUTES");
    const std::string& text = args[2];
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return Usage("age: MINUTES must be a whole number from 0 to 999999999, not \"" + text + "\"");
    }
    return Age(args[1], std::chrono::minutes(std::stoll(text)));
  }
  return Usage("unknown command " + cmd);
}

int StoreTool::Age(const std::string& path, util::Duration by) {
  auto opened = Open(path, /*read_only=*/false, lock_wait_, err_);
  if (!opened) return 1;
  size_t moved = 0;
  // One transaction: the file is aged whole or not at all.
  Status result = opened->db->Update([&](kv::Tx& tx) -> Status {
    db::UnsharedRecords own;  // the tool's own records, read from the file
    kv::Bucket bucket = tx.Bucket(db::MonDB::kBucket);
    if (!bucket) return Status::Wrap("no bucket devices", bucket.status());
    std::vector<db::Device> devices;
    Status walked = bucket.ForEach([&](std::string_view key, std::string_view value) -> Status {
      db::UnsharedRecords own;  // the tool's own records, read from the file
      if (value.data() == nullptr) return Status::OK();  // a nested bucket holds no record
      auto device = db::DecodeDevice(value);
      if (!device.ok()) {
        return Status::Wrap("record under key " + KeyText(key) + " does not decode",
                            device.status());
      }
      devices.push_back(std::move(device).value());
      return Status::OK();
    });
    if (!walked.ok()) return walked;
    for (auto& device : devices) {
      db::ShiftTimes(device, -by);
      Status encode_error;
      Status put = db::MonDB::PutDevice(bucket, &device, /*new_id=*/false, &encode_error);
      if (!encode_error.ok()) return Status::Wrap("cannot encode device record", encode_error);
      if (!put.ok()) return put;
    }
    moved = devices.size();
    // The service's blind-time record ages with the records: the daemon
    // would have stopped that much earlier.
    kv::Bucket service = tx.Bucket(db::kServiceBucket);
    if (!service) return Status::OK();
    auto value = service.Get(db::kBlindTimeKey);
    if (!value.ok()) return value.status();
    if (!*value) return Status::OK();
    auto record = db::DecodeBlindRecord(**value);
    if (!record.ok()) return Status::Wrap("the blind time record does not decode", record.status());
    db::ShiftTimes(*record, -by);
    return service.Put(db::kBlindTimeKey, db::EncodeBlindRecord(*record));
  });
  Status closed = opened->db->Close();
  if (!result.ok()) {
    err_ << "waryfox-store: " << path << " left as it was: " << result.message() << "\n";
    return 1;
  }
  if (!closed.ok()) {
    err_ << "waryfox-store: closing " << path << ": " << closed.message() << "\n";
    return 1;
  }
  err_ << "waryfox-store: moved the time stamps of " << moved << " records in " << path << " back "
       << util::FormatDuration(by) << "\n";
  return 0;
}

int StoreTool::Dump(const std::string& path) {
  auto opened = Open(path, /*read_only=*/true, lock_wait_, err_);
  if (!opened) return 1;
  std::string text;
  int problems = 0;
  Status walked = opened->db->View([&](kv::Tx& tx) -> Status {
    kv::Bucket bucket = tx.Bucket(db::MonDB::kBucket);
    if (!bucket) return Status::Wrap("no bucket devices", bucket.status());
    text = "{\"sequence\": " + std::to_string(bucket.Sequence()) + ", \"devices\": [";
    bool first = true;
    Status s = bucket.ForEach([&](std::string_view key, std::string_view value) -> Status {
      db::UnsharedRecords own;  // the tool's own records, read from the file
      if (value.data() == nullptr) {
        err_ << "waryfox-store: key " << KeyText(key) << " holds a nested bucket, skipped\n";
        ++problems;
        return Status::OK();
      }
      auto device = db::DecodeDevice(value);
      if (!device.ok()) {
        err_ << "waryfox-store: record under key " << KeyText(key)
             << " does not decode: " << device.status().message() << "\n";
        ++problems;
        return Status::OK();
      }
      text += first ? "\n" : ",\n";
      first = false;
      text += DumpJSON(db::DeviceToStoreForm(*device));
      return Status::OK();
    });
    text += "\n]}\n";
    return s;
  });
  if (!walked.ok()) {
    err_ << "waryfox-store: cannot read " << path << ": " << walked.message() << "\n";
    return 1;
  }
  out_ << text;
  (void)opened->db->Close();
  return problems == 0 ? 0 : 1;
}

int StoreTool::Load(const std::string& path, bool one_transaction) {
  // Read and check the whole document before touching the file.
  std::string input((std::istreambuf_iterator<char>(in_)), std::istreambuf_iterator<char>());
  nlohmann::json doc = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    err_ << "waryfox-store: standard input is not a JSON document\n";
    return 1;
  }
  if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) {
    err_ << "waryfox-store: expected {\"sequence\": N, \"devices\": [...]} on standard input\n";
    return 1;
  }
  uint64_t sequence = 0;
  for (const auto& [key, value] : doc.items()) {
    if (key == "sequence") {
      if (!value.is_number_unsigned()) {
        err_ << "waryfox-store: \"sequence\" must be a non-negative integer\n";
        return 1;
      }
      sequence = value.get<uint64_t>();
    } else if (key != "devices") {
      err_ << "waryfox-store: unknown key \"" << key << "\" in the document\n";
      return 1;
    }
  }
  db::UnsharedRecords own;  // the tool's own records, read from the document
  std::vector<db::Device> devices;
  std::map<int32_t, size_t> seen;
  for (size_t i = 0; i < doc["devices"].size(); ++i) {
    auto device = db::DeviceFromStoreForm(doc["devices"][i]);
    if (!device.ok()) {
      err_ << "waryfox-store: device " << i << ": " << device.status().message() << "\n";
      return 1;
    }
    if (device->ID < 0) {
      err_ << "waryfox-store: device " << i << ": ID must not be negative\n";
      return 1;
    }
    if (device->ID > 0) {
      auto [it, fresh] = seen.emplace(device->ID, i);
      if (!fresh) {
        err_ << "waryfox-store: devices " << it->second << " and " << i << " share ID "
             << device->ID << "\n";
        return 1;
      }
      sequence = std::max<uint64_t>(sequence, static_cast<uint64_t>(device->ID));
    }
    devices.push_back(std::move(device).value());
  }

  auto opened = Open(path, /*read_only=*/false, lock_wait_, err_);
  if (!opened) return 1;
  kv::DB& store = *opened->db;

  // Stores one record; a record without an identifier takes the next one.
  auto put = [](kv::Bucket& bucket, db::Device& device) -> Status {
    db::UnsharedRecords own;  // the tool's own records, read from the document
    Status encode_error;
    Status put = db::MonDB::PutDevice(bucket, &device, /*new_id=*/false, &encode_error);
    if (!encode_error.ok()) return Status::Wrap("cannot encode device record", encode_error);
    return put;
  };
  // Bucket and sequence first, so that fresh identifiers never collide with given ones.
  auto prepare = [&](kv::Tx& tx) -> util::Result<kv::Bucket> {
    auto bucket = tx.CreateBucketIfNotExists(db::MonDB::kBucket);
    if (!bucket.ok()) return bucket.status();
    if (bucket->Sequence() < sequence) {
      Status s = bucket->SetSequence(sequence);
      if (!s.ok()) return s;
    }
    return bucket;
  };

  size_t stored = 0;
  Status result;
  if (one_transaction) {
    result = store.Update([&](kv::Tx& tx) -> Status {
      auto bucket = prepare(tx);
      if (!bucket.ok()) return bucket.status();
      for (auto& device : devices) {
        Status s = put(*bucket, device);
        if (!s.ok()) return s;
      }
      return Status::OK();
    });
    if (result.ok()) stored = devices.size();
  } else {
    result = store.Update([&](kv::Tx& tx) -> Status { return prepare(tx).status(); });
    for (auto& device : devices) {
      if (!result.ok()) break;
      result = store.Update([&](kv::Tx& tx) -> Status {
        kv::Bucket bucket = tx.Bucket(db::MonDB::kBucket);
        if (!bucket) return Status::Wrap("no bucket devices", bucket.status());
        return put(bucket, device);
      });
      if (result.ok()) ++stored;
    }
  }
  Status closed = store.Close();
  if (!result.ok()) {
    err_ << "waryfox-store: load stopped after " << stored << " of " << devices.size()
         << " records: " << result.message() << "\n";
    return 1;
  }
  if (!closed.ok()) {
    err_ << "waryfox-store: closing " << path << ": " << closed.message() << "\n";
    return 1;
  }
  err_ << "waryfox-store: stored " << stored << " records in " << path << "\n";
  return 0;
}

int StoreTool::Check(const std::string& path) {
  auto opened = Open(path, /*read_only=*/true, lock_wait_, err_);
  if (!opened) return 1;
  std::vector<std::string> problems = opened->db->Check();
  size_t records = 0;
  Status walked = opened->db->View([&](kv::Tx& tx) -> Status {
    kv::Bucket bucket = tx.Bucket(db::MonDB::kBucket);
    if (!bucket) {
      problems.push_back("no bucket devices: " + bucket.status().message());
      return Status::OK();
    }
    return bucket.ForEach([&](std::string_view key, std::string_view value) -> Status {
      db::UnsharedRecords own;  // the tool's own records, read from the file
      ++records;
      if (value.data() == nullptr) {
        problems.push_back("key " + KeyText(key) + " holds a nested bucket");
        return Status::OK();
      }
      auto device = db::DecodeDevice(value);
      if (!device.ok()) {
        problems.push_back("record under key " + KeyText(key) +
                           " does not decode: " + device.status().message());
      } else if (key != db::MonDB::Itob(device->ID)) {
        problems.push_back("key " + KeyText(key) + " holds the record with ID " +
                           std::to_string(device->ID));
      } else if (Status refused = velmkit::CheckDeviceAddress(device->Address); !refused.ok()) {
        problems.push_back("record under key " + KeyText(key) + ": " + refused.message() +
                           "; the service does not monitor it");
      }
      return Status::OK();
    });
  });
  if (!walked.ok()) problems.push_back("walking the devices bucket: " + walked.message());
  // The service's own record beside the devices, when there is one.
  Status blind = opened->db->View([&](kv::Tx& tx) -> Status {
    kv::Bucket service = tx.Bucket(db::kServiceBucket);
    if (!service) return Status::OK();
    auto value = service.Get(db::kBlindTimeKey);
    if (!value.ok()) return value.status();
    if (*value) {
      if (auto record = db::DecodeBlindRecord(**value); !record.ok()) {
        problems.push_back(record.status().message());
      }
    }
    return Status::OK();
  });
  if (!blind.ok()) problems.push_back("reading the service bucket: " + blind.message());
  (void)opened->db->Close();
  for (const auto& p : problems) out_ << p << "\n";
  if (!problems.empty()) {
    out_ << problems.size() << " problem(s) in " << path << "\n";
    return 1;
  }
  out_ << path << ": " << records << " records, no problems\n";
  return 0;
}

}  // namespace waryfox::tools
