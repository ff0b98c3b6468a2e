// FakeNexus: a hub-core device source for tests: the devices it is given,
// or the error it is given; it counts the calls.
//
// Thread-safety: set up by the test before the core runs; calls may come
// from any one task at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client/NexusClient.h"

namespace waryfox::engine::testing {

class FakeNexus : public client::NexusClient {
 public:
  util::Result<std::vector<std::shared_ptr<db::Device>>> GetDevices() override {
    calls++;
    if (!error.empty()) return util::Status::Error(error);
    std::vector<std::shared_ptr<db::Device>> out;
    for (const auto& d : devices) out.push_back(std::make_shared<db::Device>(d));
    return out;
  }
  // A record as the hub-core source makes it.
  static db::Device Hub(const std::string& address, const std::string& tech,
                        const std::string& power, const std::string& model = "m") {
    db::Device d;
    d.ID = 77;
    d.Name = model;
    d.Address = address;
    d.Technology = tech;
    d.ProductHash = model;
    d.PowerSource = power;
    return d;
  }

  std::vector<db::Device> devices;
  std::string error;
  std::atomic<int> calls{0};
};

}  // namespace waryfox::engine::testing
