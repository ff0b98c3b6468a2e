// The daemon's use of the store file, seen from outside: opened in the
// working directory at start, written and closed on a graceful stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "db/DeviceCodec.h"
#include "db/MonDB.h"
#include "kv/DB.h"
#include "tests/support/ServiceProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"

namespace waryfox::db {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The bus client connects at start: `broker` takes it (none: a start that
// ends before the bus client).
std::string Config(const testsupport::TempDir& dir,
                   const testsupport::TestBroker* broker = nullptr) {
  std::string uri = broker ? broker->Uri() : "";
  return dir.Write("config.json", "{\"SiteDataLocation\": \"" + dir.path() +
                                      "/site\", \"LogLevel\": \"debug\", \"MqttServerURI\": \"" +
                                      uri + "\"}");
}

// The records of a store file, read with the engine directly.
std::vector<Device> Records(const std::string& path) {
  std::vector<Device> out;
  auto store = kv::DB::Open(path);
  EXPECT_TRUE(store.ok()) << store.status().message();
  if (!store.ok()) return out;
  EXPECT_TRUE((*store)
                  ->View([&](kv::Tx& tx) -> util::Status {
                    return tx.Bucket(MonDB::kBucket)
                        .ForEach([&](std::string_view, std::string_view v) -> util::Status {
                          auto d = DecodeDevice(v);
                          if (!d.ok()) return d.status();
                          out.push_back(*d);
                          return util::Status::OK();
                        });
                  })
                  .ok());
  return out;
}

TEST(StoreProcessTest, GracefulStopWritesChangedRecords) {
  testsupport::TempDir dir;
  std::string store = dir.path() + "/waryfox-store.db";
  {  // A record that changes on load (PreviousStatus takes Status) and is marked changed.
    auto mdb = MonDB::NewMonDB(store);
    ASSERT_TRUE(mdb.ok());
    auto d = std::make_shared<Device>();
    d->Address = "5";
    d->Technology = "zw";
    d->Status = "online";
    d->PreviousStatus = "offline";
    d->ActiveRules = NewActiveRules();
    ASSERT_TRUE((*mdb)->AddDevice(d).ok());
    d->IsDirty = true;
    (*mdb)->SyncMemoryToDisk();
    ASSERT_TRUE((*mdb)->Stop().ok());
  }
  ASSERT_EQ(Records(store).at(0).PreviousStatus, "offline");

  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  testsupport::ServiceProcess p({"-c", Config(dir, &broker)}, dir.path());
  ASSERT_TRUE(p.WaitForStarted(seconds(30))) << p.Stderr();
  p.Signal(SIGTERM);
  int status = p.Wait(seconds(30));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << p.Stderr();

  std::string err = p.Stderr();
  EXPECT_NE(err.find("DB init is completed"), std::string::npos) << err;
  EXPECT_NE(err.find("Done serializing memory to DISK"), std::string::npos) << err;
  EXPECT_EQ(err.find("could not stop monitoring database"), std::string::npos) << err;
  auto records = Records(store);  // the file is closed: the engine can open it again
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].PreviousStatus, "online");
  EXPECT_EQ(records[0].Address, "5");
}

TEST(StoreProcessTest, NewStoreFileInTheWorkingDirectory) {
  testsupport::TempDir dir;
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  testsupport::ServiceProcess p({"-c", Config(dir, &broker)}, dir.path());
  ASSERT_TRUE(p.WaitForStarted(seconds(30))) << p.Stderr();
  std::string store = dir.path() + "/waryfox-store.db";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(seconds(30)), 0);
  EXPECT_TRUE(Records(store).empty());
}

// A failed start: status 1.
TEST(StoreProcessTest, UnusableStoreFileEndsTheStart) {
  testsupport::TempDir dir;
  // Not a store file: the open fails.
  dir.Write("waryfox-store.db", std::string(8192, 'x'));
  std::string out, err;
  int status = testsupport::ServiceProcess::Run({"-c", Config(dir)}, dir.path(), &out, &err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(err.find("database creation error. Cause:  "), std::string::npos) << err;
  EXPECT_EQ(err.find("Reading site id"), std::string::npos) << err;
}

}  // namespace
}  // namespace waryfox::db
