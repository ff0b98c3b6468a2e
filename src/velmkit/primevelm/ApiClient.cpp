/*
 * Fetches site data from the hub core and hands it out fresh or from a cached copy. A fresh read
 * goes through SendGetRequest, then VelmToResponse, then the accessors of Response, and an error
 * in either of the first two steps ends it. A cached read first checks for contents and may start
 * a reload, so it too can block on the bus. The enabled flag and the cached site are separate
 * state: a failed reload clears the flag but leaves the old site in place.
 */
#include "velmkit/primevelm/ApiClient.h"

#include "log/Logger.h"
#include "velmkit/Address.h"

namespace waryfox::velmkit::primevelm {
namespace {

constexpr int64_t kRequestTimeoutSec = 5;

// A site with only a house, shortcuts, modes, timers or services counts as holding nothing, so a
// cached read would reload it.
bool HoldsSomething(const Site& s) {
  return !s.Device.empty() || !s.Thing.empty() || !s.Room.empty() || !s.Area.empty();
}

}  // namespace

ApiClientOption WithCloudService(std::string service) {
  return [service = std::move(service)](ApiClientConfig& c) { c.cloud_service = service; };
}

// sync_client_ is built from the member, not the parameter, because the parameter has already been
// moved from. This relies on mqtt_transport_ being declared before sync_client_ in the class.
ApiClient::ApiClient(std::string client_id, std::shared_ptr<MqttTransport> transport,
                     util::Clock* clock)
    : client_id_(std::move(client_id)),
      mqtt_transport_(std::move(transport)),
      sync_client_(NewSyncClient(mqtt_transport_, clock)),
      clock_(clock) {}

std::shared_ptr<ApiClient> NewApiClient(std::string client_id,
                                        std::shared_ptr<MqttTransport> transport,
                                        bool load_site_now, std::vector<ApiClientOption> options,
                                        util::Clock* clock) {
  auto client = std::make_shared<ApiClient>(std::move(client_id), std::move(transport), clock);
  // This load runs while cloud_service_ is still empty, so its answer comes back on the "app"
  // topic. A failure is dropped here and the caller still gets a usable client.
  if (load_site_now) (void)client->ReloadSiteToCache(3);
  ApiClientConfig config;
  for (const auto& option : options) {
    if (option) option(config);
  }
  // cloud_service_ has no lock, so it is written before the client is handed to the caller. When
  // several options set it, the last one wins.
  client->cloud_service_ = config.cloud_service;
  return client;
}

// For a client id "panel" and no cloud service the topic is pt:j1/mt:rsp/rt:app/rn:panel/ad:1.
std::string ApiClient::ResponseTopic() const {
  Address resp;
  resp.MsgType = "rsp";
  if (cloud_service_.empty()) {
    resp.ResourceType = "app";
    resp.ResourceName = client_id_;
    resp.ResourceAddress = "1";
  } else {
    resp.ResourceType = "cloud";
    resp.ResourceName = "backend-service";
    resp.ResourceAddress = cloud_service_;
  }
  return resp.Serialize();
}

util::Result<VelmMessage> ApiClient::SendGetRequest(const std::vector<std::string>& components) {
  Address req_addr;
  req_addr.MsgType = "cmd";
  req_addr.ResourceType = "app";
  req_addr.ResourceName = "nexus";
  req_addr.ResourceAddress = "1";
  const std::string request_topic = req_addr.Serialize();
  const std::string response_topic = ResponseTopic();

  // The answer must reach the transport; the subscription stays after the
  // request (the transport keeps one record per topic).
  (void)mqtt_transport_->Subscribe(response_topic);

  // For {"device"} the value becomes
  // {"cmd":"get","component":null,"param":{"components":["device"]}}: the zero "id" and the null
  // "requestId" and "id" are left out.
  Request request;
  request.Cmd = "get";
  request.Param.Components = components;
  auto value = Record::FromJson(EncodeRecord(request));
  if (!value.ok()) return value.status();
  VelmMessage msg = NewMessage("cmd.pd7.request", "nexus", "object", *value, std::nullopt,
                               std::nullopt, nullptr, clock_);
  msg.ResponseToTopic = response_topic;
  msg.Source = client_id_;
  return sync_client_->SendVelmWithTopicResponse(request_topic, msg, response_topic, "", "",
                                                 kRequestTimeoutSec, false);
}

util::Result<std::vector<Device>> ApiClient::GetDevices(bool from_cache) {
  if (from_cache) {
    // A disabled cache gives the error at once, without a reload. The checks take and release
    // cache_mu_ themselves, so the lock for the copy is taken only afterwards.
    if (IsCacheEnabled() && ValidateAndReloadSiteCache()) {
      util::MutexLock lock(&cache_mu_);
      return site_cache_.Device;
    }
    return util::Status::Error("cache is empty");
  }
  auto answer = SendGetRequest({"device"});
  if (!answer.ok()) return answer.status();
  auto response = VelmToResponse(*answer);
  if (!response.ok()) return response.status();
  // A "device" component that is missing or does not decode gives a successful, empty list, not an
  // error.
  return response->GetDevices();
}

util::Result<Site> ApiClient::GetSite(bool from_cache) {
  if (from_cache) {
    if (ValidateAndReloadSiteCache()) {
      util::MutexLock lock(&cache_mu_);
      return site_cache_;
    }
    return util::Status::Error("cache is empty");
  }
  std::vector<std::string> components = {"thing", "device", "room", "area"};
  if (nex_apps_sync_enabled_) {
    components.insert(components.end(), {"shortcut", "house", "mode", "service"});
  }
  auto answer = SendGetRequest(components);
  if (!answer.ok()) return answer.status();
  auto response = VelmToResponse(*answer);
  if (!response.ok()) return response.status();
  Site site = SiteFromResponse(*response);
  // Taken only after the answer has been decoded, so cache readers do not wait for the bus.
  util::MutexLock lock(&cache_mu_);
  if (cache_enabled_) {
    site_cache_ = std::move(site);
    return site_cache_;
  }
  return site;
}

// With `attempts` of zero or less the loop is skipped, the initial error is returned and the cache
// is disabled.
util::Status ApiClient::ReloadSiteToCache(int attempts) {
  auto& log = log::Logger::Library();
  util::Result<Site> site = util::Status::Error("no attempt made");
  for (int i = 1; i <= attempts; ++i) {
    log.Debugf("<PV-API> Reloading site into the cache.Attempt %d", i);
    site = GetSite(false);
    if (site.ok()) {
      log.Debugf("<PV-API> Site loaded successfully");
      break;
    }
    log.Errorf("<PV-API> site sync error :%s", site.status().message().c_str());
    // The wait follows the last failure too: three failed attempts sleep 5 + 10 + 15 = 30 seconds
    // on top of the request times.
    clock_->SleepFor(std::chrono::seconds(5 * i));
  }
  if (!site.ok()) {
    SetIsCacheEnabled(false);
    log.Errorf("<PV-API>: %s", site.status().message().c_str());
    return site.status();
  }
  {
    // The flag and the contents change under one lock. A successful load also enables a cache that
    // was disabled before.
    util::MutexLock lock(&cache_mu_);
    cache_enabled_ = true;
    site_cache_ = std::move(*site);
  }
  log.Debugf("<PV-API> Site info successfully loaded to cache");
  return util::Status::OK();
}

bool ApiClient::ValidateAndReloadSiteCache() {
  if (!IsCacheEmpty()) return true;
  log::Logger::Library().Debugf("<PV-API> Empty site cache.Reloading...");
  (void)ReloadSiteToCache(1);
  // Judged by contents, not by the reload's status, since a reload can succeed with a site that
  // holds nothing.
  return !IsCacheEmpty();
}

void ApiClient::EnableNexAppsSync(bool on) { nex_apps_sync_enabled_ = on; }

// Changes the flag alone: disabling keeps the cached site, and enabling does not load one.
void ApiClient::SetIsCacheEnabled(bool on) {
  util::MutexLock lock(&cache_mu_);
  cache_enabled_ = on;
}

bool ApiClient::IsCacheEnabled() const {
  util::MutexLock lock(&cache_mu_);
  return cache_enabled_;
}

bool ApiClient::IsCacheEmpty() const {
  util::MutexLock lock(&cache_mu_);
  return !HoldsSomething(site_cache_);
}

}  // namespace waryfox::velmkit::primevelm
