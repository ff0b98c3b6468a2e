// ApiClient: asks the hub core ("nexus") for its site model over the bus and
// decodes the answer into the site records; it can keep the site in a cache.
// Each request is one request/response exchange through a SyncClient on the
// shared transport: a "cmd.pd7.request" to pt:j1/mt:cmd/rt:app/rn:nexus/ad:1
// whose answer comes back on the client's response topic carrying the
// request's "uid" as "corid".
//
// The hub core's change notifications (a notification router with its
// channels and filters) and loading a site from a file are not part of this
// client: the service has no use for them.
//
// Thread-safety: every operation may be called from any thread; requests
// run concurrently, the cache is guarded by its own lock (never held across
// a request).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Result.h"
#include "velmkit/MqttTransport.h"
#include "velmkit/SyncClient.h"
#include "velmkit/VelmMessage.h"
#include "velmkit/primevelm/Response.h"
#include "velmkit/primevelm/Site.h"

namespace waryfox::velmkit::primevelm {

// Settings the creation options act on.
struct ApiClientConfig {
  // When non-empty, answers are requested on
  // pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:<cloud_service>.
  std::string cloud_service;
};

// A creation option: one operation applied to the settings record.
using ApiClientOption = std::function<void(ApiClientConfig&)>;
ApiClientOption WithCloudService(std::string service);

class ApiClient {
 public:
  // Use NewApiClient. `clock` stamps the requests, measures their time-outs
  // and paces the retries of ReloadSiteToCache.
  ApiClient(std::string client_id, std::shared_ptr<MqttTransport> transport, util::Clock* clock);

  // The hub core's devices, from the cache or with a fresh request.
  util::Result<std::vector<Device>> GetDevices(bool from_cache);
  // The site, from the cache or with a fresh request (which refreshes the
  // cache when it is enabled).
  util::Result<Site> GetSite(bool from_cache);
  // Loads the site into the cache, trying up to `attempts` times with waits
  // of 5, 10, 15, ... seconds after each failure.
  util::Status ReloadSiteToCache(int attempts);
  // True when the cache holds something, after one reload attempt if empty.
  bool ValidateAndReloadSiteCache();

  // Ask for shortcuts, house, modes and services too in GetSite.
  void EnableNexAppsSync(bool on);
  void SetIsCacheEnabled(bool on) EXCLUDES(cache_mu_);
  bool IsCacheEnabled() const EXCLUDES(cache_mu_);
  // No device, thing, room or area in the cache.
  bool IsCacheEmpty() const EXCLUDES(cache_mu_);

  const std::string& ClientId() const { return client_id_; }
  // The topic answers come back on.
  std::string ResponseTopic() const;

 private:
  friend std::shared_ptr<ApiClient> NewApiClient(std::string, std::shared_ptr<MqttTransport>, bool,
                                                 std::vector<ApiClientOption>, util::Clock*);

  util::Result<VelmMessage> SendGetRequest(const std::vector<std::string>& components);

  const std::string client_id_;
  std::shared_ptr<MqttTransport> mqtt_transport_;
  std::shared_ptr<SyncClient> sync_client_;
  util::Clock* const clock_;
  std::atomic<bool> nex_apps_sync_enabled_{false};
  std::string cloud_service_;  // set once at creation

  mutable util::Mutex cache_mu_;
  Site site_cache_ GUARDED_BY(cache_mu_);
  bool cache_enabled_ GUARDED_BY(cache_mu_) = false;
};

// The client on `transport`, named `client_id` on the bus. With `load_site_now`
// the site is loaded into the cache first (three attempts; a failure leaves
// the cache disabled), then the options are applied.
std::shared_ptr<ApiClient> NewApiClient(std::string client_id,
                                        std::shared_ptr<MqttTransport> transport,
                                        bool load_site_now,
                                        std::vector<ApiClientOption> options = {},
                                        util::Clock* clock = util::Clock::System());

}  // namespace waryfox::velmkit::primevelm
