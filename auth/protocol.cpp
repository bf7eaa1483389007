/*
 * Turns login requests and responses into flat string maps and back, one key per field, with
 * nested records under dotted prefixes. Each message's methods hand a nested record to its own
 * helper with a longer prefix, and the matching decoder judges from the keys it finds there
 * whether the record exists. Lists are numbered from 0 with no stored length, so decoders count up
 * until a key is missing. Decoding reports no failure: missing text becomes empty, and an
 * unrecognised status becomes an error.
 */
#include "auth/protocol.h"

#include <fmt/format.h>

namespace sso::auth {

namespace {

// The value under `key`, empty when missing.
std::string Get(const FlatMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Tells a missing key from one with an empty value, which Get cannot. The U2F and device decoders
// rest on this difference.
bool Has(const FlatMap& m, const std::string& key) { return m.contains(key); }

// The trailing dot lets callers append a field name: prefix "u2f_req." and n = 1, followed by
// "version", give "u2f_req.registered_keys.1.version".
std::string registeredKeyPrefix(const std::string& prefix, size_t n) {
  return fmt::format("{}registered_keys.{}.", prefix, n);
}

// The result is already a whole key, trailing dot included: "user." and 0 give "user.group.0.".
// Encoder and decoder share it, so they cannot drift apart.
std::string groupKey(const std::string& prefix, size_t n) { return fmt::format("{}group.{}.", prefix, n); }

void encodeU2FSignResponseToMap(const u2f::SignResponse& resp, FlatMap& m, const std::string& prefix) {
  m[prefix + "key_handle"] = resp.KeyHandle;
  m[prefix + "signature_data"] = resp.SignatureData;
  m[prefix + "client_data"] = resp.ClientData;
}

// Present exactly when "key_handle" is, even with an empty value.
std::optional<u2f::SignResponse> decodeU2FSignResponseFromMap(const FlatMap& m, const std::string& prefix) {
  if (!Has(m, prefix + "key_handle")) return std::nullopt;
  return u2f::SignResponse{
      .KeyHandle = Get(m, prefix + "key_handle"),
      .SignatureData = Get(m, prefix + "signature_data"),
      .ClientData = Get(m, prefix + "client_data"),
  };
}

// Present exactly when "id" is.
std::optional<DeviceInfo> decodeDeviceInfoFromMap(const FlatMap& m, const std::string& prefix) {
  if (!Has(m, prefix + "id")) return std::nullopt;
  return DeviceInfo{
      .ID = Get(m, prefix + "id"),
      .RemoteAddr = Get(m, prefix + "remote_addr"),
      .RemoteZone = Get(m, prefix + "remote_zone"),
      .UserAgent = Get(m, prefix + "user_agent"),
      .Browser = Get(m, prefix + "browser"),
      .OS = Get(m, prefix + "os"),
      .Mobile = Get(m, prefix + "mobile") == "true",
  };
}

}  // namespace

void DeviceInfo::encodeToMap(FlatMap& m, const std::string& prefix) const {
  // Written even when empty, because this key alone makes the decoder see a device record.
  m[prefix + "id"] = ID;
  m[prefix + "remote_addr"] = RemoteAddr;
  m[prefix + "remote_zone"] = RemoteZone;
  m[prefix + "browser"] = Browser;
  m[prefix + "os"] = OS;
  m[prefix + "user_agent"] = UserAgent;
  m[prefix + "mobile"] = Mobile ? "true" : "false";
}

void UserInfo::EncodeToMap(FlatMap& m, const std::string& prefix) const {
  // An empty e-mail or shard can be left out because Get reads the missing key back as empty.
  // Groups are written even when empty, or the decoder would stop at the gap.
  if (!Email.empty()) m[prefix + "email"] = Email;
  if (!Shard.empty()) m[prefix + "shard"] = Shard;
  for (size_t i = 0; i < Groups.size(); ++i) m[groupKey(prefix, i)] = Groups[i];
}

std::optional<UserInfo> decodeUserInfoFromMap(const FlatMap& m, const std::string& prefix) {
  UserInfo info{.Email = Get(m, prefix + "email"), .Shard = Get(m, prefix + "shard"), .Groups = {}};
  // The first missing index ends the list: keys 0, 1 and 3 give two groups. An empty value still
  // counts as a group.
  for (size_t i = 0;; ++i) {
    auto it = m.find(groupKey(prefix, i));
    if (it == m.end()) break;
    info.Groups.push_back(it->second);
  }
  // A shard alone does not make a user record.
  if (info.Email.empty() && info.Groups.empty()) return std::nullopt;
  return info;
}

void encodeU2FSignRequestToMap(const u2f::SignRequest& req, FlatMap& m, const std::string& prefix) {
  m[prefix + "app_id"] = req.AppID;
  m[prefix + "challenge"] = req.Challenge;
  for (size_t i = 0; i < req.RegisteredKeys.size(); ++i) {
    const std::string key_prefix = registeredKeyPrefix(prefix, i);
    const u2f::RegisteredKey& key = req.RegisteredKeys[i];
    m[key_prefix + "version"] = key.Version;
    m[key_prefix + "key_handle"] = key.KeyHandle;
    m[key_prefix + "app_id"] = key.AppID;
  }
}

std::optional<u2f::SignRequest> decodeU2FSignRequestFromMap(const FlatMap& m, const std::string& prefix) {
  if (!Has(m, prefix + "app_id")) return std::nullopt;
  u2f::SignRequest req{
      .AppID = Get(m, prefix + "app_id"), .Challenge = Get(m, prefix + "challenge"), .RegisteredKeys = {}};
  for (size_t i = 0;; ++i) {
    const std::string key_prefix = registeredKeyPrefix(prefix, i);
    // The version key marks an entry, even with an empty value. An index that has only a key
    // handle or app id ends the list.
    if (!Has(m, key_prefix + "version")) break;
    req.RegisteredKeys.push_back(u2f::RegisteredKey{
        .Version = Get(m, key_prefix + "version"),
        .KeyHandle = Get(m, key_prefix + "key_handle"),
        .AppID = Get(m, key_prefix + "app_id"),
    });
  }
  return req;
}

std::string String(Status s) {
  // Status can hold any int through a cast, so a value outside the named ones leaves the switch
  // and gets the numbered text below.
  switch (s) {
    case Status::StatusOK:
      return "ok";
    case Status::StatusInsufficientCredentials:
      return "insufficient_credentials";
    case Status::StatusError:
      return "error";
  }
  return fmt::format("unknown({})", static_cast<int>(s));
}

Error StatusError(Status s) { return Error::New(String(s)); }

void Request::EncodeToMap(FlatMap& m, const std::string& prefix) const {
  m[prefix + "service"] = Service;
  m[prefix + "username"] = Username;
  m[prefix + "password"] = Password;
  if (!OTP.empty()) m[prefix + "otp"] = OTP;
  if (!U2FAppID.empty()) m[prefix + "u2f_app_id"] = U2FAppID;
  if (U2FResponse) encodeU2FSignResponseToMap(*U2FResponse, m, prefix + "u2f_response.");
  if (DeviceInfo) DeviceInfo->encodeToMap(m, prefix + "device.");
}

void Request::DecodeFromMap(const FlatMap& m, const std::string& prefix) {
  Service = Get(m, prefix + "service");
  Username = Get(m, prefix + "username");
  Password = Get(m, prefix + "password");
  OTP = Get(m, prefix + "otp");
  U2FAppID = Get(m, prefix + "u2f_app_id");
  // Assigning the optional also clears a record left from earlier use, so a reused Request keeps
  // nothing old.
  U2FResponse = decodeU2FSignResponseFromMap(m, prefix + "u2f_response.");
  DeviceInfo = decodeDeviceInfoFromMap(m, prefix + "device.");
}

void Response::EncodeToMap(FlatMap& m, const std::string& prefix) const {
  // A status outside the enum goes out as "unknown(N)" and is read back as StatusError, so its
  // number does not survive a round trip.
  m[prefix + "status"] = String(Status);
  m[prefix + "2fa_method"] = TFAMethod;
  if (U2FSignRequest) encodeU2FSignRequestToMap(*U2FSignRequest, m, prefix + "u2f_req.");
  if (UserInfo) UserInfo->EncodeToMap(m, prefix + "user.");
}

void Response::DecodeFromMap(const FlatMap& m, const std::string& prefix) {
  // Byte for byte; anything unrecognised, "unknown(N)" included, is an error.
  const std::string status = Get(m, prefix + "status");
  if (status == "ok") {
    // Before "::" only types and namespaces are looked up, so this names the enum although the
    // member Status hides it elsewhere in the method.
    Status = Status::StatusOK;
  } else if (status == "insufficient_credentials") {
    Status = Status::StatusInsufficientCredentials;
  } else {
    Status = Status::StatusError;
  }
  TFAMethod = Get(m, prefix + "2fa_method");
  U2FSignRequest = decodeU2FSignRequestFromMap(m, prefix + "u2f_req.");
  UserInfo = decodeUserInfoFromMap(m, prefix + "user.");
}

}  // namespace sso::auth
