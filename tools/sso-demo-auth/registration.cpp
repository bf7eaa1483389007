/*
 * Serves the key registration page and carries a registration through two posts. The first checks
 * the user's credentials on the blocking pool and answers with a challenge kept under that user
 * name. The second must bring the challenge back inside the browser's client data; it then checks
 * the authenticator data byte by byte and stores the key. Challenges and live keys sit in the key
 * store that logins share, while the keys file holds what a restart needs. A mutex covers the last
 * steps, from the test for an existing key to the store's update.
 */
#include "tools/sso-demo-auth/registration.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/core/base64.h"
#include "platform/core/blocking.h"
#include "platform/core/log.h"

namespace sso::demoauth {

// The page and its script, embedded at build time (web/).
extern const unsigned char kRegisterHTML[];
// The arrays are declared without a bound, so sizeof cannot measure them here and the length
// travels separately.
extern const size_t kRegisterHTMLSize;
extern const unsigned char kRegisterJS[];
extern const size_t kRegisterJSSize;

namespace {

namespace http = platform::http;
using platform::Base64;

// Bits 0 and 6 of the flags byte in WebAuthn authenticator data: a new credential's answer needs
// both, as in 0x41.
constexpr uint8_t kFlagUserPresent = 0x01;
constexpr uint8_t kFlagAttestedCredential = 0x40;
// Relying party hash, flags, counter; then the AAGUID and the id's length.
constexpr size_t kAuthDataHeader = 37;
// 37 is 32 + 1 + 4, so the AAGUID starts at offset 37, the id's length at 53 and the id itself at
// 55.
constexpr size_t kAttestedHeader = 16 + 2;

std::string_view Embedded(const unsigned char* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Headers are set before WriteHeader, which sends them off with the status. An answer may carry a
// challenge, hence no-store.
void Reply(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body.dump());
}

void Refuse(http::ResponseWriter& w, int status, std::string_view text) {
  Reply(w, status, nlohmann::json{{"error", text}});
}

// The policy starts from nothing and admits scripts, styles and requests of the page's own origin.
// Framing is denied twice, as older browsers know just X-Frame-Options: another site must not
// overlay a page that takes passwords.
void Serve(http::ResponseWriter& w, std::string_view type, std::string_view body) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                 "frame-ancestors 'none'; form-action 'none'");
  w.WriteHeader(200);
  w.Write(body);
}

class Registration {
 public:
  Registration(Authenticator& authenticator, KeyStore& keys, KeysFile& file, RegistrationOptions options)
      : authenticator_(authenticator), keys_(keys), file_(file), options_(std::move(options)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) {
    // This test also keeps the substr below in range. "/demo-keys/options" leaves "options"; the
    // bare path leaves an empty rest, which is the page.
    if (!r.path.starts_with(options_.path)) return http::NotFound(w, r);
    std::string_view rest = std::string_view(r.path).substr(options_.path.size());
    if (r.method == "GET" && rest.empty())
      return Serve(w, "text/html; charset=utf-8", Embedded(kRegisterHTML, kRegisterHTMLSize));
    if (r.method == "GET" && rest == "register.js") {
      return Serve(w, "text/javascript; charset=utf-8", Embedded(kRegisterJS, kRegisterJSSize));
    }
    if (r.method == "POST" && rest == "options") return Options(w, r);
    if (r.method == "POST" && rest == "register") return Register(w, r);
    // A known name with the wrong method, such as GET "options", ends here too.
    http::NotFound(w, r);
  }

 private:
  void Options(http::ResponseWriter& w, http::Request& r) {
    // crypt(3) takes tens of milliseconds: the check runs on the blocking
    // pool, and the answer is written back on the loop.
    struct Check {
      // Written by the job on the pool, read afterwards by the callback that answers.
      platform::Error err;
      http::ResponseWriter::Pending pending;
    };
    auto check = std::make_shared<Check>(Check{{}, w.Defer()});
    // The form is read before the job starts, so the job itself does not touch the request.
    std::string name = r.FormValue("username");
    bool started = http::Offload(
        r,
        [this, check, name, password = r.FormValue("password"), otp = r.FormValue("otp")] {
          check->err = authenticator_.CheckRegistration(name, password, otp);
        },
        [this, &w, check, name] {
          // The answer must be written before Finish completes the deferred response.
          AnswerOptions(w, name, check->err);
          check->pending.Finish();
        });
    // With no job started, no callback will finish the deferred response, so it is finished here.
    if (!started) {
      http::Unavailable(w);
      check->pending.Finish();
    }
  }

  void AnswerOptions(http::ResponseWriter& w, const std::string& name, const platform::Error& err) {
    if (err) return Refuse(w, 403, err.message());
    std::string challenge = keys_.NewRegistrationChallenge(name);
    // The challenge is raw bytes and needs base64 to travel in JSON. The user id is the first 16
    // of the hash's 32 bytes, 22 characters once encoded; the same name gives the same id each
    // time.
    Reply(w, 200,
          nlohmann::json{
              {"challenge", platform::Base64Encode(challenge, Base64::kRawURL)},
              {"rp", {{"id", options_.rp_id}, {"name", "SSO demo"}}},
              // A stable id that is not the name itself.
              {"user",
               {{"id", platform::Base64Encode(Sha256(name).substr(0, 16), Base64::kRawURL)},
                {"name", name},
                {"displayName", name}}},
          });
  }

  // Checks run from the form's shape to the key itself, and nothing is stored until all have
  // passed. A refusal after the challenge is taken sends the user back to "options" for a new one.
  void Register(http::ResponseWriter& w, http::Request& r) {
    std::string name = r.FormValue("username");
    auto id = platform::Base64Decode(r.FormValue("credential_id"), Base64::kRawURL);
    auto client_json = platform::Base64Decode(r.FormValue("client_data"), Base64::kRawURL);
    auto auth_data = platform::Base64Decode(r.FormValue("authenticator_data"), Base64::kRawURL);
    auto spki = platform::Base64Decode(r.FormValue("public_key"), Base64::kRawURL);
    // `why` is for the log and `text` for the browser. The name comes straight from the request,
    // so {:?} quotes and escapes it in the log line.
    auto refuse = [&](std::string_view why, std::string_view text) {
      platform::Logf("register: user={:?}: error ({})", name, why);
      Refuse(w, 400, text);
    };
    // An empty id would agree with an id length of 0 in the authenticator data further down, so it
    // is refused here.
    if (!id || id->empty() || !client_json || !auth_data || !spki) {
      return refuse("malformed", "The browser's answer is incomplete.");
    }
    auto client = ParseClientData(*client_json);
    if (!client) return refuse("malformed client data", "The browser's answer is incomplete.");
    if (client->type != "webauthn.create") return refuse("wrong client data type", "That was no registration.");
    // The whole origin is compared, so scheme and port count as well as the host.
    if (client->origin != keys_.origin() || client->cross_origin) {
      return refuse("wrong origin", "The key was made for another site.");
    }
    // The challenge stands for the credentials checked by "options".
    if (!keys_.TakeRegistrationChallenge(name, client->challenge)) {
      return refuse("unknown, used or expired challenge", "The registration expired: start again.");
    }
    // Unsigned bytes, because a signed char of 0x80 or more would turn negative in the shifts
    // below.
    const auto* ad = reinterpret_cast<const uint8_t*>(auth_data->data());
    // At least 55 bytes: this covers the fixed offsets read below, up to ad[54].
    if (auth_data->size() < kAuthDataHeader + kAttestedHeader)
      return refuse("short authenticator data", "The key's answer is incomplete.");
    if (auth_data->substr(0, 32) != Sha256(options_.rp_id)) {
      return refuse("wrong relying party", "The key was made for another site.");
    }
    uint8_t flags = ad[32];
    if ((flags & kFlagUserPresent) == 0) return refuse("user presence not asserted", "The key was not touched.");
    // Big-endian, from offsets 53 and 54: bytes 0x00 0x0c give 12, the length of "credential-1".
    size_t id_len = (size_t{ad[kAuthDataHeader + 16]} << 8) | ad[kAuthDataHeader + 17];
    // The size is tested before the id is cut out: a 12-byte id needs 67 bytes. What follows the
    // id is not read, as the public key comes in its own field.
    if ((flags & kFlagAttestedCredential) == 0 || auth_data->size() < kAuthDataHeader + kAttestedHeader + id_len ||
        auth_data->substr(kAuthDataHeader + kAttestedHeader, id_len) != *id) {
      return refuse("credential id differs from the authenticator data", "The key's answer is inconsistent.");
    }
    auto point = PublicKeyFromSPKI(*spki);
    if (!point) return refuse(point.error().message(), "Only P-256 (ES256) keys are supported.");
    // The id and point are moved out here and must not be used afterwards. The counter is
    // big-endian in bytes 33 to 36, so 0, 0, 0, 3 gives 3; the casts keep the shift by 24 out of a
    // signed int.
    Key key{.form = KeyForm::kWebAuthn,
            .handle = std::move(*id),
            .public_key = std::move(*point),
            .scope = options_.rp_id,
            .counter = (uint32_t{ad[33]} << 24) | (uint32_t{ad[34]} << 16) | (uint32_t{ad[35]} << 8) | ad[36]};

    std::lock_guard lock(mu_);
    // Two registrations begun together: the first one wins.
    if (keys_.HasKeys(name)) return refuse("already has a key", "This user has a key already.");
    // On disk first: a key the next start would not know is not kept.
    if (auto saved = file_.Add({name, key}); !saved) {
      // Answered directly because `refuse` sends 400, and this failure is the server's. The live
      // store has not been touched yet.
      platform::Logf("register: user={:?}: error (keys file: {})", name, saved.error());
      return Refuse(w, 500, "The key could not be saved.");
    }
    if (!keys_.Add(name, std::move(key))) {
      return refuse("key registered already", "This key is registered already.");
    }
    platform::Logf("register: user={:?}: key registered", name);
    Reply(w, 200, nlohmann::json{{"message", "The key is registered: log in as " + name + " with it."}});
  }

  Authenticator& authenticator_;
  KeyStore& keys_;
  KeysFile& file_;
  const RegistrationOptions options_;
  std::mutex mu_;  // serialises registrations
};

}  // namespace

http::Handler NewRegistrationHandler(Authenticator& authenticator, KeyStore& keys, KeysFile& file,
                                     RegistrationOptions options) {
  // The mutex makes Registration uncopyable, so the handler holds it by shared pointer; copies of
  // the handler then share one mutex and still exclude each other.
  auto registration = std::make_shared<Registration>(authenticator, keys, file, std::move(options));
  return [registration](http::ResponseWriter& w, http::Request& r) { registration->ServeHTTP(w, r); };
}

}  // namespace sso::demoauth
