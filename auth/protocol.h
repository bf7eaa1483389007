// The auth protocol's messages: a login attempt (Request) and the auth
// server's verdict (Response), with their key layouts in the codec's flat
// key space. Both directions of both messages are provided, so either side
// of the socket can be built from them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/codec.h"

namespace sso::auth {

// The FIDO U2F JavaScript API 1.1 records.
namespace u2f {
struct RegisteredKey {
  std::string Version;
  std::string KeyHandle;
  std::string AppID;
  bool operator==(const RegisteredKey&) const = default;
};
struct SignRequest {
  std::string AppID;
  std::string Challenge;
  std::vector<RegisteredKey> RegisteredKeys;
  bool operator==(const SignRequest&) const = default;
};
struct SignResponse {
  std::string KeyHandle;
  std::string SignatureData;
  std::string ClientData;
  bool operator==(const SignResponse&) const = default;
};
}  // namespace u2f

struct DeviceInfo {
  std::string ID;
  std::string RemoteAddr;
  std::string RemoteZone;
  std::string UserAgent;
  std::string Browser;
  std::string OS;
  bool Mobile = false;
  bool operator==(const DeviceInfo&) const = default;

  void encodeToMap(FlatMap& m, const std::string& prefix) const;
};

struct UserInfo {
  std::string Email;
  std::string Shard;
  std::vector<std::string> Groups;
  bool operator==(const UserInfo&) const = default;

  void EncodeToMap(FlatMap& m, const std::string& prefix) const;
};

// Absent unless an e-mail address or at least one group is present.
std::optional<UserInfo> decodeUserInfoFromMap(const FlatMap& m, const std::string& prefix);
void encodeU2FSignRequestToMap(const u2f::SignRequest& req, FlatMap& m, const std::string& prefix);
// Absent unless "app_id" is present under `prefix`.
std::optional<u2f::SignRequest> decodeU2FSignRequestFromMap(const FlatMap& m, const std::string& prefix);

enum class Status : int {
  StatusOK = 0,
  StatusInsufficientCredentials = 1,
  StatusError = 2,
};

// "ok", "insufficient_credentials", "error", or "unknown(N)".
std::string String(Status s);
// An error whose message is String(s).
Error StatusError(Status s);

// The second factor the auth server asks for: "otp", "u2f", ...
using TFAMethod = std::string;

struct Request : MapEncodable, MapDecodable {
  std::string Service;
  std::string Username;
  std::string Password;  // any bytes
  std::string OTP;
  std::string U2FAppID;
  std::optional<u2f::SignResponse> U2FResponse;
  std::optional<auth::DeviceInfo> DeviceInfo;

  bool operator==(const Request&) const = default;
  void EncodeToMap(FlatMap& m, const std::string& prefix) const override;
  void DecodeFromMap(const FlatMap& m, const std::string& prefix) override;
};

struct Response : MapEncodable, MapDecodable {
  auth::Status Status = auth::Status::StatusError;
  auth::TFAMethod TFAMethod;
  std::optional<u2f::SignRequest> U2FSignRequest;
  std::optional<auth::UserInfo> UserInfo;

  bool operator==(const Response&) const = default;
  void EncodeToMap(FlatMap& m, const std::string& prefix) const override;
  void DecodeFromMap(const FlatMap& m, const std::string& prefix) override;
};

}  // namespace sso::auth
