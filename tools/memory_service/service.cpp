#include "tools/memory_service/service.hpp"

#include <httplib.h>

#include <chrono>
#include <regex>

#include "platform/hash.hpp"
#include "platform/text_file.hpp"

namespace tavro::memsvc {

struct MemoryService::Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

std::string Request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

Reply error_reply(int status, const std::string& detail) {
  return error_reply_json(status, Json(detail));
}

Reply error_reply_json(int status, Json detail) {
  Reply r;
  r.status = status;
  r.body = Json{{"detail", std::move(detail)}};
  return r;
}

// x-api-key wins. The authorization header is used only when it begins with the exact,
// case-sensitive "Bearer ", and those 7 characters are cut, so "Bearer abc" gives "abc".
std::string presented_key(const Request& req) {
  std::string key = req.header("x-api-key");
  std::string auth = req.header("authorization");
  if (key.empty() && auth.rfind("Bearer ", 0) == 0) key = auth.substr(7);
  return key;
}

// Null when no key is presented, the state lacks a "keys" object, the key is unknown, or its
// record is an object with "revoked" true. A non-object record, such as true, still counts as
// known.
const Json* key_record(const Request& req, Json& state) {
  std::string key = presented_key(req);
  if (key.empty() || !state.contains("keys") || !state["keys"].is_object()) return nullptr;
  auto it = state["keys"].find(key);
  if (it == state["keys"].end()) return nullptr;
  if (it->is_object() && it->value("revoked", false)) return nullptr;
  return &*it;
}

std::optional<TeamKey> team_key(const Request& req, Json& state) {
  const Json* record = key_record(req, state);
  if (!record) return std::nullopt;
  // A non-object record becomes an empty object, so the lookup of "org" below finds nothing.
  TeamKey k{presented_key(req), "", record->is_object() ? *record : Json::object()};
  k.org = platform::get_string(k.record, "org").value_or("");
  // A key with no or an empty "org" forms its own organisation, named "key:" plus its fingerprint.
  if (k.org.empty()) k.org = "key:" + platform::fingerprint8(k.key);
  return k;
}

// Returns a copy, so changes to the result never reach the state.
Json org_record(const Json& state, const std::string& org) {
  if (state.contains("orgs") && state["orgs"].is_object() && state["orgs"].contains(org) &&
      state["orgs"][org].is_object())
    return state["orgs"][org];
  return Json::object();
}

std::string key_id_of(const std::string& key, const Json& record) {
  auto id = record.is_object() ? platform::get_string(record, "key_id") : std::nullopt;
  // An empty seeded key_id also falls back to the fingerprint.
  return id && !id->empty() ? *id : platform::fingerprint8(key);
}

MemoryService::MemoryService(Json seed) : server_(std::make_unique<httplib::Server>()) {
  // The defaults for "region" and "keys" are added only when those members are absent, so seeded
  // values stay as given.
  state_ = seed.is_object() ? std::move(seed) : Json::object();
  if (!state_.contains("region")) state_["region"] = "dev-local";
  if (!state_.contains("keys")) state_["keys"] = Json::object();
  // Faults given in the seed ("METHOD /path": {...}), so a stand-in run as a program can
  // misbehave too; they are not part of the state.
  if (state_.contains("faults")) {
    // The seeded faults are copied and then erased, so handlers never see them in the state. Each
    // name needs a space, as in "GET /v1/org/members". Missing fields give status 0 (keep the
    // route's status), no delay, and times -1.
    const Json seeded = state_["faults"];
    state_.erase("faults");
    if (!seeded.is_object()) throw std::runtime_error("seed member \"faults\" must be an object");
    for (const auto& [route, f] : seeded.items()) {
      if (!f.is_object() || route.find(' ') == std::string::npos)
        throw std::runtime_error("seed fault \"" + route + "\" must be \"METHOD /path\": {...}");
      faults_[route] = Fault{static_cast<int>(platform::get_int(f, "status").value_or(0)),
                             static_cast<int>(platform::get_int(f, "delay_ms").value_or(0)),
                             platform::get_bool(f, "broken_body").value_or(false),
                             static_cast<int>(platform::get_int(f, "times").value_or(-1))};
    }
  }
  // Routes are tried in registration order and the first match wins, so this order sets precedence
  // between overlapping patterns.
  install_dispatch();
  register_core_routes(*this);
  register_memory_routes(*this);
  register_instance_routes(*this);
  register_org_routes(*this);
  register_account_routes(*this);
}

MemoryService::~MemoryService() { stop(); }

Json MemoryService::load_seed_file(const std::string& path) {
  auto read = platform::read_text_strict(path);
  if (!read.ok()) throw std::runtime_error("seed file unreadable: " + read.message);
  auto parsed = platform::parse_json(read.text);
  if (!parsed.ok() || !parsed.value->is_object())
    throw std::runtime_error("seed file is not a JSON object: " + path);
  return *parsed.value;
}

void MemoryService::route(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The route is held by shared_ptr, so dispatch can keep the matched route after it releases the
  // lock.
  routes_.push_back(
      std::make_shared<Route>(Route{method, std::regex(pattern), std::move(handler)}));
}

void MemoryService::set_fault(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key has the same "METHOD path" form that dispatch looks up.
  faults_[method + " " + path] = fault;
}

void MemoryService::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<Recorded> MemoryService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void MemoryService::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

Json MemoryService::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void MemoryService::edit_state(const std::function<void(Json&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(state_);
}

std::string MemoryService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void MemoryService::install_dispatch() {
  auto dispatch = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    // The target is cut at '?' and left undecoded, so "%2F" stays inside one segment when routes
    // match.
    req.raw_path = hreq.target.substr(0, hreq.target.find('?'));
    req.body = hreq.body;
    for (const auto& [k, v] : hreq.headers) {
      std::string name = k;
      // Names are lower-cased so header() can look them up by lower-case name. A later duplicate
      // that differs only in case overwrites an earlier one.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers[name] = v;
    }
    for (const auto& [k, v] : hreq.params) req.query[k] = v;
    if (!req.body.empty()) {
      auto parsed = platform::parse_json(req.body);
      // A body that is not JSON leaves req.json empty; it is not an error.
      if (parsed.ok()) req.json = std::move(parsed.value);
    }

    std::optional<Fault> fault;
    std::shared_ptr<Route> match;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(Recorded{req.method, req.path, req.body, req.headers, req.raw_path});
      // The decoded path is tried before the raw one.
      auto f = faults_.find(req.method + " " + req.path);
      if (f == faults_.end()) f = faults_.find(req.method + " " + req.raw_path);
      if (f != faults_.end()) {
        fault = f->second;
        // A positive count is decremented and the fault erased at zero, so times 2 fires on two
        // requests. A count of 0 or below is never decremented, so that fault stays until cleared.
        if (f->second.times > 0 && --f->second.times == 0) faults_.erase(f);
      }
      for (const auto& r : routes_) {
        std::smatch m;
        // regex_match needs the whole raw path to match. Captures are decoded only after matching.
        if (r->method == req.method && std::regex_match(req.raw_path, m, r->pattern)) {
          match = r;
          for (std::size_t i = 1; i < m.size(); ++i)
            req.params.push_back(httplib::detail::decode_url(m[i].str(), false));
          break;
        }
      }
    }
    // The delay runs outside the lock, so other requests are not held up.
    if (fault && fault->delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));

    Reply reply;
    if (!match) {
      reply = error_reply(404, "Not Found");
    } else {
      // Handlers run with mutex_ already held. That mutex is not recursive, so a handler must not
      // call state(), edit_state() or other members that lock it.
      std::lock_guard<std::mutex> lock(mutex_);
      try {
        reply = match->handler(req, state_);
      } catch (const std::exception& e) {
        reply = error_reply(500, std::string("stand-in route failed: ") + e.what());
      }
    }
    // A fault status overrides even the 404 and 500 replies. A broken body replaces whatever
    // content the handler returned.
    if (fault && fault->status) reply.status = fault->status;
    hres.status = reply.status;
    if (fault && fault->broken_body)
      hres.set_content("{\"broken\": <<not json", "application/json");
    else if (reply.empty_body)
      hres.body.clear();
    else
      hres.set_content(platform::dump_line(reply.body), "application/json");
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Patch(".*", dispatch);
}

int MemoryService::start(int port) {
  // A second start keeps the running server and returns its port.
  if (thread_.joinable()) return port_;
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ < 0) throw std::runtime_error("stand-in service cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

bool MemoryService::listen_blocking(int port, const std::function<void(int)>& on_bound) {
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ < 0) return false;
  // The callback runs after the bind and before serving, so the caller learns the ephemeral port.
  on_bound(port_);
  return server_->listen_after_bind();
}

void MemoryService::stop() {
  // The server is stopped before the serving thread is joined; the destructor relies on this.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavro::memsvc
