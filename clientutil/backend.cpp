/*
 * Turns one call into a series of attempts that share a single encoded body and URL. New splits
 * the configured URL and builds the logger, tracker and transports; Call then picks a target
 * generator, the backend's own tracker or one made for the shard, and loops over do_. An attempt
 * takes the next target from the sequence, sends the request through that target's transport and
 * reports the outcome back. BackOff spaces the attempts until a 200, a final error or the context
 * ends the loop.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <sstream>

#include "clientutil/backend_internal.h"

namespace sso::clientutil {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;

SSO_DEFINE_ERROR(ErrNotJSON, "not a JSON response");

std::string RemoteError::Error() const { return fmt::format("{} - {}", statusCode_, body_); }

BackOff::BackOff(std::function<double()> uniform) : uniform_(std::move(uniform)) {}

// The wait is drawn before the interval grows. At the first interval of 100 ms, delta is 50 ms, so
// uniform_ values of 0, 0.5 and just under 1 give about 50, 100 and 150 ms. The 1 added to the
// span lets truncation reach hi itself.
std::chrono::nanoseconds BackOff::NextWait() {
  const double cur = static_cast<double>(interval_.count());
  const double delta = ExponentialBackOffRandomization * cur;
  const double lo = cur - delta, hi = cur + delta;
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>(lo + uniform_() * (hi - lo + 1)));
  const auto max = std::chrono::nanoseconds(ExponentialBackOffMaxInterval);
  // Testing against max / multiplier, about 42.4 s, before growing keeps the interval from passing
  // the ceiling: 51.2 s becomes 60 s, not 72.4 s.
  if (cur >= static_cast<double>(max.count()) / ExponentialBackOffMultiplier) {
    interval_ = max;
  } else {
    interval_ = std::chrono::nanoseconds(static_cast<int64_t>(cur * ExponentialBackOffMultiplier));
  }
  return wait;
}

namespace {

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53, so the largest
// result is 1 - 2^-53 and never 1.
double uniformRandom() { return static_cast<double>(randomU64() >> 11) * 0x1.0p-53; }

// Characters a shard may hold: it becomes the first labels of a host name.
bool validShard(std::string_view shard) {
  // An empty shard passes this test, so Call must reject it first.
  return std::all_of(shard.begin(), shard.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace

// Outcome of one try: without ok, err tells why, and final marks a failure that Call must not
// retry.
struct BalancedBackend::Attempt {
  std::optional<HttpResponse> ok;
  Error err;
  bool final = false;
};

Result<std::unique_ptr<BalancedBackend>> BalancedBackend::New(const BackendOptions& config, Resolver& res,
                                                              platform::SteadyClock& clock) {
  auto parsed = boost::urls::parse_uri(config.URL);
  if (!parsed) return Fail(Error::Format("parse \"{}\": {}", config.URL, parsed.error().message()));
  const boost::urls::url_view u = *parsed;

  std::shared_ptr<const ClientTLSConfig> tls;
  if (config.TLS) {
    auto t = TLSConfig(*config.TLS);
    if (!t) return Fail(t.error());
    tls = std::move(*t);
  }

  std::unique_ptr<BalancedBackend> b(new BalancedBackend);
  b->scheme_ = u.scheme();
  if (u.has_userinfo()) b->userinfo_ = std::string(u.encoded_userinfo()) + "@";
  b->hostPort_ = u.encoded_host_and_port();
  b->basePath_ = u.encoded_path();
  if (u.has_query()) b->query_ = "?" + std::string(u.encoded_query());
  b->baseText_ = config.URL;
  b->sharded_ = config.Sharded;
  b->resolver_ = &res;
  if (config.Debug) {
    b->log_ = std::make_unique<PrefixLogger>(fmt::format("backend {}: ", b->hostPort_));
  } else {
    b->log_ = std::make_unique<NilLogger>();
  }
  // Dereferences log_, so the logger must be made first; declared before tracker_, it is also
  // destroyed after it.
  b->tracker_ = std::make_unique<BackendTracker>(b->hostPort_, res, *b->log_, clock);
  b->transports_ = std::make_unique<TransportCache>(std::move(tls));
  return b;
}

BalancedBackend::~BalancedBackend() {
  if (tracker_) tracker_->Close();
}

std::string BalancedBackend::getURIForRequest(std::string_view shard, std::string_view path) const {
  std::string host = hostPort_;
  if (sharded_ && !shard.empty()) host = fmt::format("{}.{}", shard, hostPort_);
  std::string p = basePath_;
  // Base /keystore/ with path /api/open would give a double slash, so one is dropped. An empty
  // base, or one without a final slash, takes the path as it is.
  if (p.ends_with('/') && path.starts_with('/')) path.remove_prefix(1);
  p += path;
  return fmt::format("{}://{}{}{}{}", scheme_, userinfo_, host, p, query_);
}

BalancedBackend::Attempt BalancedBackend::do_(const Context& ctx, Sequence& seq, const std::string& url,
                                              const std::string& body) {
  auto target = seq.Next();
  // Having no target is not final: Call waits and asks the sequence again, since addresses may
  // appear later.
  if (!target) return Attempt{std::nullopt, target.error(), false};
  log_->Printf("sequence {:016x}: connecting to {}", seq.ID(), *target);
  auto reply = transports_->getTransport(*target).RoundTrip(ctx, url, body);
  Attempt a;
  if (!reply) {
    a.err = reply.error();
    // An honest backend never sends this much; asking again only repeats
    // the cost.
    a.final = a.err == errResponseTooLarge;
  } else if (reply->status == 200) {
    a.ok = std::move(*reply);
  } else {
    RemoteError remote(static_cast<int>(reply->status), std::move(reply->body));
    std::string text = remote.Error();
    a.final = !(reply->status == 429 || reply->status == 502 || reply->status == 503 || reply->status == 504);
    a.err = Error::WithPayload(std::move(text), std::move(remote));
  }
  seq.Done(*target, a.err);
  return a;
}

Result<void> BalancedBackend::Call(const Context& ctx, std::string_view shard, std::string_view path,
                                   const nlohmann::ordered_json& request, nlohmann::json* response) {
  std::string body;
  try {
    body = request.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's text quotes the offending byte, which may belong to a
    // password.
    return Fail(Error::New("json: request holds a string that is not valid UTF-8"));
  }

  // Made anew for each sharded call and declared before seq, which uses it through tg, so it
  // outlives the sequence.
  std::unique_ptr<ShardedGenerator> shardTargets;
  TargetGenerator* tg = tracker_.get();
  if (sharded_) {
    if (shard.empty()) return Fail(Error::Format("call without shard to sharded service {}", baseText_));
    // The shard becomes part of a host name; anything else could point the
    // URL elsewhere. No retry can mend it, so fail before any lookup.
    if (!validShard(shard)) return Fail(Error::Format("invalid shard {:?} for sharded service {}", shard, baseText_));
    shardTargets = std::make_unique<ShardedGenerator>(shard, hostPort_, *resolver_);
    tg = shardTargets.get();
  }
  Sequence seq(*tg);
  log_->Printf("{:016x}: initialized", seq.ID());

  const std::string url = getURIForRequest(shard, path);

  BackOff b(uniformRandom);
  Attempt a;
  std::optional<Error> previous;  // the last failure the backend itself gave
  for (;;) {
    a = do_(ctx, seq, url, body);
    if (a.ok || a.final) break;
    if (ctx.Done()) {
      // The caller's deadline cut this attempt short; what the backend did
      // on the attempt before says more about why the call failed.
      if (previous) a.err = std::move(*previous);
      break;
    }
    previous = a.err;
    const auto wait = b.NextWait();
    // When 300 ms remain and the wait is 400 ms, sleeping could not lead to another attempt, so
    // the loop ends now and keeps this attempt's failure.
    if (auto deadline = ctx.Deadline(); deadline && *deadline - ctx.clock().Now() < wait) break;
    if (ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(wait))) break;
  }
  if (!a.ok) return Fail(a.err);

  // The match is exact, so a charset parameter fails it, and it is made even when the caller wants
  // no value.
  if (a.ok->content_type != "application/json") return Fail(ErrNotJSON);
  if (response == nullptr) return Ok();
  try {
    std::istringstream in(a.ok->body);
    in >> *response;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return Ok();
}

Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions& config) {
  auto b = BalancedBackend::New(config, defaultResolver());
  if (!b) return Fail(b.error());
  return std::unique_ptr<Backend>(std::move(*b));
}

}  // namespace sso::clientutil
