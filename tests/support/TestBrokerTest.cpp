/*
 * Checks the broker helper against live mosquitto processes, with TestPeer and mosquitto_pub as
 * its clients. Each test builds its own broker and so its own folder and port. A refused
 * connection is an expected result in several places: TestPeer keeps it in its status, so tests
 * read that right after construction.
 */
#include "tests/support/TestBroker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestPeer.h"

namespace waryfox::testsupport {
namespace {

TEST(TestBrokerTest, ServesPublishAndRestartsOnSamePort) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  const int port = broker.port();
  {
    // The inner block disconnects this client before the broker is restarted.
    TestPeer peer(broker.Uri(), "peer-a");
    ASSERT_TRUE(peer.status().ok()) << peer.status().message();
    ASSERT_TRUE(peer.Subscribe("t/#").ok());
    ASSERT_TRUE(peer.Publish("t/1", "hello").ok());
    auto got = peer.Receive(std::chrono::seconds(5));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "t/1");
    EXPECT_EQ(got->payload, "hello");
  }
  ASSERT_TRUE(broker.Restart().ok()) << broker.Log();
  EXPECT_EQ(broker.port(), port);
  TestPeer again(broker.Uri(), "peer-b");
  EXPECT_TRUE(again.status().ok()) << again.status().message();
  broker.Stop();
  EXPECT_FALSE(broker.running());
  TestPeer refused(broker.Uri(), "peer-c");
  EXPECT_FALSE(refused.status().ok());
}

TEST(TestBrokerTest, PasswordFileAdmitsOnlyTheConfiguredUser) {
  TestBrokerOptions options;
  options.username = "fox";
  options.password = "s3cret";
  TestBroker broker(options);
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  TestPeer good(broker.Uri(), "good", "fox", "s3cret");
  EXPECT_TRUE(good.status().ok()) << good.status().message();
  TestPeer bad(broker.Uri(), "bad", "fox", "wrong");
  EXPECT_FALSE(bad.status().ok());
  // Without a user name the CONNECT packet carries no credentials, which makes this the anonymous
  // case.
  TestPeer anonymous(broker.Uri(), "anon");
  EXPECT_FALSE(anonymous.status().ok());
}

TEST(TestBrokerTest, TlsListenerWithGeneratedCertificates) {
  TestBrokerOptions options;
  options.tls = true;
  TestBroker broker(options);
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(broker.Uri().rfind("ssl://", 0), 0u);
  for (const char* f : {"root-ca-1.pem", "client.crt", "client.key"}) {
    EXPECT_TRUE(std::filesystem::exists(broker.CertDir() + "/" + f)) << f;
  }
  // TestPeer speaks plain TCP only, so mosquitto_pub does the TLS part. With QoS 1 it waits for
  // the broker's acknowledgement, so success means the message arrived.
  auto publish_trusting = [&](const std::string& ca) {
    return RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                       "--cafile", ca, "-t", "t", "-m", "x", "-q", "1"});
  };
  auto st = publish_trusting(broker.CertDir() + "/root-ca-1.pem");
  EXPECT_TRUE(st.ok()) << st.message() << broker.Log();
  // A CA that did not sign the server certificate is not trusted.
  const std::string other = broker.dir() + "/other-ca.pem";
  ASSERT_TRUE(MakeSelfSignedCa(other, broker.dir() + "/other-ca.key", "other").ok());
  EXPECT_FALSE(publish_trusting(other).ok());
}

TEST(TestBrokerTest, DestructorRemovesItsFolder) {
  std::string dir;
  {
    TestBroker broker;
    ASSERT_TRUE(broker.Start().ok());
    // dir() returns a reference to a member, so the path is copied to outlive the broker.
    dir = broker.dir();
    EXPECT_TRUE(std::filesystem::exists(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace waryfox::testsupport
