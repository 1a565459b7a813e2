// Reading the `data` object of a cloud reply key by key. Optional keys that are absent,
// null or of another JSON type read as empty (the wrong type is noted for the log);
// required keys that are missing or of another type make the reply unreadable, and the
// first such fault is kept as the reason.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zivarar::api {

class DataReader {
 public:
  explicit DataReader(const nlohmann::json& data) : data_(data) {}

  // Present and not null.
  bool Has(const std::string& key) const {
    return data_.is_object() && data_.contains(key) && !data_.at(key).is_null();
  }
  const nlohmann::json& Get(const std::string& key) const { return data_.at(key); }

  std::string OptText(const std::string& key) {
    if (!Has(key)) return "";
    const auto& v = data_.at(key);
    if (v.is_string()) return v.get<std::string>();
    notes_.push_back(WrongType(key, v, "text"));
    return "";
  }

  std::string ReqText(const std::string& key) {
    if (!Has(key)) {
      Fault(Missing(key));
      return "";
    }
    const auto& v = data_.at(key);
    if (v.is_string()) return v.get<std::string>();
    Fault(WrongType(key, v, "text"));
    return "";
  }

  // A truth value sent as a number: greater than 0 is true.
  bool ReqTruth(const std::string& key) {
    if (!Has(key)) {
      Fault(Missing(key));
      return false;
    }
    const auto& v = data_.at(key);
    if (v.is_number()) return v.get<double>() > 0;
    Fault(WrongType(key, v, "number"));
    return false;
  }

  // Same, with a value to use when the key is absent (or of another type).
  bool OptTruth(const std::string& key, bool absent) {
    if (!Has(key)) return absent;
    const auto& v = data_.at(key);
    if (v.is_number()) return v.get<double>() > 0;
    notes_.push_back(WrongType(key, v, "number"));
    return absent;
  }

  // The image object with its three required texts; false when absent. An image that
  // is not an object makes the reply unreadable.
  bool Image(std::string& plate, std::string& vehicle, std::string& face) {
    if (!Has("image")) return false;
    const auto& v = data_.at("image");
    if (!v.is_object()) {
      Fault(WrongType("image", v, "object"));
      return false;
    }
    DataReader img(v);
    img.prefix_ = "image.";
    plate = img.ReqText("license_plate");
    vehicle = img.ReqText("vehicle");
    face = img.ReqText("face");
    if (!img.fault_.empty()) Fault(img.fault_);
    return true;
  }

  const std::string& fault() const { return fault_; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::string Missing(const std::string& key) const {
    return "data field " + prefix_ + key + " is missing";
  }
  std::string WrongType(const std::string& key, const nlohmann::json& v, const char* want) const {
    return "data field " + prefix_ + key + ": cannot read " + v.type_name() + " as " + want;
  }
  void Fault(std::string why) {
    if (fault_.empty()) fault_ = std::move(why);
  }

  const nlohmann::json& data_;
  std::string prefix_;
  std::string fault_;
  std::vector<std::string> notes_;
};

}  // namespace zivarar::api
