// The lane's parameters from the cloud gate list.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace zivarar::api {

// Scheme and host of the update server in the default version-file URLs;
// the platform's updateBaseUrl (ZIVARAR_UPDATE_BASE_URL) overrides it.
std::string UpdateBaseUrl();

struct Gate {
  std::string GateID;
  std::string Name;
  std::string Type;
  std::string VehicleType;
  int64_t HasGateResponse = 0;
  int64_t LocationID = 0;
  std::string LocationName;
  std::string BridgeBaseUrl;
  int64_t MaxOpenedGateDuration = 0;
  int64_t MaxLifeCycleDuration = 0;
  std::string GateLockState;
  std::string UiBaseUrl;
  std::string WebserverBaseUrl;
  int64_t CheckLprDelay = 0;
  int64_t ZivararDelayCheckXendit = 0;
  bool HO = false;
  bool STIDisable = false;
  std::string BaseUrl;
  std::string VersioUpdateUrl;
  std::string VersionService2UpdateUrl;
  std::string DarkModeTime;
  bool ShowAds = false;
  int64_t AdsWidth = 0;
  int64_t AdsHeight = 0;
  std::string AdsStartDate;
  std::string AdsStopDate;
  std::string DefaultAdsUrl;
  std::vector<std::string> TimedAdsUrl;
  int64_t RestartFeDelay = 0;
  std::string VersionFEUpdateURL;
  int64_t OTAFEDownload = 0;
  std::string OTAFESchedule;
  int64_t SampleRate = 0;
  int64_t FrameSize = 0;
  int64_t ChannelsIntercom = 0;
  int64_t OpusWriteDuration = 0;
  float InputGain = 0;
  float OutputGain = 0;
};

struct Pinout {
  int64_t Loop1 = 0;
  int64_t Loop2 = 0;
  int64_t LimitUp = 0;
  int64_t LimitDown = 0;
  int64_t Relay1 = 0;
  int64_t Relay2 = 0;
  int64_t Relay3 = 0;
  int64_t Relay4 = 0;
  int64_t Relay5 = 0;
  int64_t Emergency = 0;
  int64_t Ticket = 0;
  int64_t QREndpoint = 0;
  int64_t QRVID = 0;
  int64_t QRPID = 0;
  int64_t PrinterVID = 0;
  int64_t PrinterPID = 0;
  std::string STIKey;  // secret: never logged
  std::string STIPort;
  int64_t Loop2DebouncingTime = 0;
  int64_t RelayOpenDuration = 0;
  int64_t RelayCloseDuration = 0;
};

// GPIO lines of the board's SoC (BCM283x): a pin number of the pin-out is below this.
inline constexpr int kPinCount = 54;

// The 29 required property keys, in the order they are checked.
extern const std::vector<std::string> kRequiredKeys;

// A value the lane cannot run with: the key and why.
struct BadValue {
  std::string key;
  std::string why;
  bool operator==(const BadValue&) const = default;
};

// Result of reading one gate object of the list.
struct GateReadout {
  Gate gate;
  Pinout pinout;
  std::vector<std::string> missing;   // required keys absent or null (wrong type counts as missing)
  // Gate-object fields of the wrong JSON type, required decimal values that are not a
  // decimal integer, pins the SoC lacks, USB ids beyond 16 bits; like a missing key,
  // any of these ends start-up.
  std::vector<BadValue> invalid;
  // Optional decimal values that are not a decimal integer: their default is used.
  std::vector<BadValue> defaulted;
  std::string timed_ads_error;        // non-empty when timed_ads_url was not a JSON array of texts
};

// Reads a gate object (gate_id, name, ..., property_list) into the records. cloud_base_url
// is the configuration's base_url (ad URLs).
GateReadout ReadGateObject(const nlohmann::json& gate_object, const std::string& cloud_base_url);

// Base-10 integer of the whole text (an optional sign); anything else is 0.
int64_t Decimal(const std::string& s);
// Base-10 integer of the whole text (an optional "+" or "-" sign, digits, nothing else);
// false for anything else, the value left alone.
bool ParseDecimal(const std::string& s, int64_t& out);

// Process-wide holder of Gate and Pinout: readers take whole copies, the property
// update changes fields in place under the write lock.
class GateStore {
 public:
  Gate gate() const {
    std::shared_lock lk(mu_);
    return gate_;
  }
  Pinout pinout() const {
    std::shared_lock lk(mu_);
    return pinout_;
  }
  void Update(const std::function<void(Gate&, Pinout&)>& fn) {
    std::unique_lock lk(mu_);
    fn(gate_, pinout_);
  }

 private:
  mutable std::shared_mutex mu_;
  Gate gate_;
  Pinout pinout_;
};

}  // namespace zivarar::api
