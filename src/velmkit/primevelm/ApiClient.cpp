#include "velmkit/primevelm/ApiClient.h"

#include "log/Logger.h"
#include "velmkit/Address.h"

namespace waryfox::velmkit::primevelm {
namespace {

constexpr int64_t kRequestTimeoutSec = 5;

bool HoldsSomething(const Site& s) {
  return !s.Device.empty() || !s.Thing.empty() || !s.Room.empty() || !s.Area.empty();
}

}  // namespace

ApiClientOption WithCloudService(std::string service) {
  return [service = std::move(service)](apiClientConfig& c) { c.cloudService = service; };
}

ApiClient::ApiClient(std::string clientID, std::shared_ptr<MqttTransport> transport,
                     util::Clock* clock)
    : clientID_(std::move(clientID)),
      mqttTransport_(std::move(transport)),
      sClient_(NewSyncClient(mqttTransport_)),
      clock_(clock) {}

std::shared_ptr<ApiClient> NewApiClient(std::string clientID,
                                        std::shared_ptr<MqttTransport> transport, bool loadSiteNow,
                                        std::vector<ApiClientOption> options, util::Clock* clock) {
  auto client = std::make_shared<ApiClient>(std::move(clientID), std::move(transport), clock);
  if (loadSiteNow) (void)client->ReloadSiteToCache(3);
  apiClientConfig config;
  for (const auto& option : options) {
    if (option) option(config);
  }
  client->cloudService_ = config.cloudService;
  return client;
}

std::string ApiClient::ResponseTopic() const {
  Address resp;
  resp.MsgType = "rsp";
  if (cloudService_.empty()) {
    resp.ResourceType = "app";
    resp.ResourceName = clientID_;
    resp.ResourceAddress = "1";
  } else {
    resp.ResourceType = "cloud";
    resp.ResourceName = "backend-service";
    resp.ResourceAddress = cloudService_;
  }
  return resp.Serialize();
}

util::Result<VelmMessage> ApiClient::sendGetRequest(const std::vector<std::string>& components) {
  Address req_addr;
  req_addr.MsgType = "cmd";
  req_addr.ResourceType = "app";
  req_addr.ResourceName = "nexus";
  req_addr.ResourceAddress = "1";
  const std::string request_topic = req_addr.Serialize();
  const std::string response_topic = ResponseTopic();

  // The answer must reach the transport; the subscription stays after the
  // request (the transport keeps one record per topic).
  (void)mqttTransport_->Subscribe(response_topic);

  Request request;
  request.Cmd = "get";
  request.Param.Components = components;
  auto value = Record::FromJson(EncodeRecord(request));
  if (!value.ok()) return value.status();
  VelmMessage msg = NewMessage("cmd.pd7.request", "nexus", "object", *value);
  msg.ResponseToTopic = response_topic;
  msg.Source = clientID_;
  return sClient_->SendVelmWithTopicResponse(request_topic, msg, response_topic, "", "",
                                             kRequestTimeoutSec, false);
}

util::Result<std::vector<Device>> ApiClient::GetDevices(bool fromCache) {
  if (fromCache) {
    if (IsCacheEnabled() && ValidateAndReloadSiteCache()) {
      util::MutexLock lock(&cacheMu_);
      return siteCache_.Device;
    }
    return util::Status::Error("cache is empty");
  }
  auto answer = sendGetRequest({"device"});
  if (!answer.ok()) return answer.status();
  auto response = VelmToResponse(*answer);
  if (!response.ok()) return response.status();
  return response->GetDevices();
}

util::Result<Site> ApiClient::GetSite(bool fromCache) {
  if (fromCache) {
    if (ValidateAndReloadSiteCache()) {
      util::MutexLock lock(&cacheMu_);
      return siteCache_;
    }
    return util::Status::Error("cache is empty");
  }
  std::vector<std::string> components = {"thing", "device", "room", "area"};
  if (isNexAppsSyncEnabled_) {
    components.insert(components.end(), {"shortcut", "house", "mode", "service"});
  }
  auto answer = sendGetRequest(components);
  if (!answer.ok()) return answer.status();
  auto response = VelmToResponse(*answer);
  if (!response.ok()) return response.status();
  Site site = SiteFromResponse(*response);
  util::MutexLock lock(&cacheMu_);
  if (isCacheEnabled_) {
    siteCache_ = std::move(site);
    return siteCache_;
  }
  return site;
}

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
    clock_->SleepFor(std::chrono::seconds(5 * i));
  }
  if (!site.ok()) {
    SetIsCacheEnabled(false);
    log.Errorf("<PV-API>: %s", site.status().message().c_str());
    return site.status();
  }
  {
    util::MutexLock lock(&cacheMu_);
    isCacheEnabled_ = true;
    siteCache_ = std::move(*site);
  }
  log.Debugf("<PV-API> Site info successfully loaded to cache");
  return util::Status::OK();
}

bool ApiClient::ValidateAndReloadSiteCache() {
  if (!IsCacheEmpty()) return true;
  log::Logger::Library().Debugf("<PV-API> Empty site cache.Reloading...");
  (void)ReloadSiteToCache(1);
  return !IsCacheEmpty();
}

void ApiClient::EnableNexAppsSync(bool on) { isNexAppsSyncEnabled_ = on; }

void ApiClient::SetIsCacheEnabled(bool on) {
  util::MutexLock lock(&cacheMu_);
  isCacheEnabled_ = on;
}

bool ApiClient::IsCacheEnabled() const {
  util::MutexLock lock(&cacheMu_);
  return isCacheEnabled_;
}

bool ApiClient::IsCacheEmpty() const {
  util::MutexLock lock(&cacheMu_);
  return !HoldsSomething(siteCache_);
}

}  // namespace waryfox::velmkit::primevelm
