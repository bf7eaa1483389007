/*
 * Turns each key store operation into one JSON call on the backend it owns. Each method builds a
 * request, returns the backend's error if the call fails, and then checks the shape of the reply
 * before reporting success. Only Get looks inside the reply, to extract and decode the key. The
 * client keeps no state between calls.
 */
#include "keystore/client/client.h"

#include "platform/core/base64.h"

namespace sso::keystore::client {
namespace {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

SSO_DEFINE_ERROR(errBadKey, "json: cannot unmarshal key: not a string");

// Every reply is an object (or null, which decodes as an empty one): a
// reply of another shape comes from something that is not the key store,
// and must not pass for a success.
Result<void> replyObject(const nlohmann::json& reply) {
  if (reply.is_object() || reply.is_null()) return platform::Ok();
  return Fail(Error::Format("json: cannot unmarshal {} into a reply object", reply.type_name()));
}

class KsClient final : public KeystoreClient {
 public:
  explicit KsClient(std::unique_ptr<clientutil::Backend> be) : be_(std::move(be)) {}

  Result<void> Open(const Context& ctx, std::string_view shard, std::string_view username, std::string_view password,
                    int64_t ttl) override {
    // An ordered_json keeps members in insertion order, so the order of these assignments is the
    // order sent.
    nlohmann::ordered_json req;
    req["username"] = username;
    req["password"] = password;
    req["ttl"] = ttl;
    nlohmann::json resp;
    if (auto r = be_->Call(ctx, shard, "/api/open", req, &resp); !r) return r;
    return replyObject(resp);
  }

  Result<std::string> Get(const Context& ctx, std::string_view shard, std::string_view username,
                          std::string_view ticket) override {
    nlohmann::ordered_json req;
    req["username"] = username;
    req["sso_ticket"] = ticket;
    nlohmann::json resp;
    // The call's error comes first: the reply is examined only once the call has succeeded.
    if (auto r = be_->Call(ctx, shard, "/api/get_key", req, &resp); !r) return Fail(r.error());
    if (auto r = replyObject(resp); !r) return Fail(r.error());
    if (resp.is_null()) return std::string();
    auto it = resp.find("key");
    // A missing or null key is a success with an empty string, not an error.
    if (it == resp.end() || it->is_null()) return std::string();
    // Must precede get_ref, which throws on a value that is not a string; here the caller gets an
    // error result instead.
    if (!it->is_string()) return Fail(errBadKey);
    return platform::Base64Decode(it->get_ref<const std::string&>(), platform::Base64::kStd);
  }

  Result<void> Close(const Context& ctx, std::string_view shard, std::string_view username) override {
    nlohmann::ordered_json req;
    req["username"] = username;
    nlohmann::json resp;
    if (auto r = be_->Call(ctx, shard, "/api/close", req, &resp); !r) return r;
    return replyObject(resp);
  }

 private:
  std::unique_ptr<clientutil::Backend> be_;
};

}  // namespace

Result<std::unique_ptr<KeystoreClient>> New(const Options& options) {
  auto be = clientutil::NewBackend(options);
  if (!be) return Fail(be.error());
  // Moves the backend out of the result, so the new client becomes its sole owner.
  return NewWithBackend(std::move(*be));
}

std::unique_ptr<KeystoreClient> NewWithBackend(std::unique_ptr<clientutil::Backend> be) {
  return std::make_unique<KsClient>(std::move(be));
}

}  // namespace sso::keystore::client
