#pragma once
// Stand-in for the remote memory service: a real HTTP server on 127.0.0.1 that answers the
// installer's calls from in-memory state, and can be told to misbehave on any route.
// Seed members, routes and fault injection: tools/memory_service/README.md.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace httplib {
class Server;
}

namespace tavro::memsvc {

using platform::Json;

struct Request {
  std::string method;
  std::string path;                            // without the query, percent-decoded
  std::string raw_path;                        // as sent: routes match this, so an encoded "/"
                                               // stays inside one path segment
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, std::string> query;
  std::string body;
  std::optional<Json> json;         // body parsed, when it is JSON
  std::vector<std::string> params;  // captures of the route pattern, percent-decoded
  std::string header(const std::string& lower_name) const;
};

struct Reply {
  int status = 200;
  Json body = Json::object();
  bool empty_body = false;  // answer with no content at all (e.g. 204)
};

// A fault replaces the normal answer of one route: wait, then answer with the status and/or
// a body that is not JSON. `times` < 0 means until cleared.
struct Fault {
  int status = 0;  // 0 keeps the route's own status
  int delay_ms = 0;
  bool broken_body = false;
  int times = -1;
};

struct Recorded {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
  std::string raw_path;
};

class MemoryService;
// A route sees the request and the service state (already locked for it).
using Handler = std::function<Reply(const Request&, Json& state)>;

class MemoryService {
 public:
  // The state is the seed: see README of the tool for its members.
  explicit MemoryService(Json seed = Json::object());
  ~MemoryService();
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

  // Binds 127.0.0.1 (port 0: an ephemeral port), serves on a thread; returns the port.
  int start(int port = 0);
  void stop();
  // Blocks serving on the calling thread (the program); returns when stopped.
  bool listen_blocking(int port, const std::function<void(int)>& on_bound);
  int port() const { return port_; }
  std::string base_url() const;

  // Method and a regular expression over the whole path; captures land in Request::params.
  void route(const std::string& method, const std::string& pattern, Handler handler);

  // `path` is matched against the decoded and the raw request path.
  void set_fault(const std::string& method, const std::string& path, Fault fault);
  void clear_faults();

  std::vector<Recorded> requests() const;
  void clear_requests();
  // A copy of the state, or a change made under the lock.
  Json state() const;
  void edit_state(const std::function<void(Json&)>& change);

  static Json load_seed_file(const std::string& path);

 private:
  void install_dispatch();
  struct Route;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Json state_;
  std::vector<std::shared_ptr<Route>> routes_;
  std::map<std::string, Fault> faults_;
  std::vector<Recorded> requests_;
};

// Helpers for routes.
// The team key the request carries: x-api-key, else the Bearer credential.
std::string presented_key(const Request& req);
// The key record of the team key the request carries, if known and not revoked. The pointer
// is into `state`: do not add members to the state while holding it.
const Json* key_record(const Request& req, Json& state);
// A known, unrevoked team key with its organisation (a key without "org" is its own).
struct TeamKey {
  std::string key, org;
  Json record;
};
std::optional<TeamKey> team_key(const Request& req, Json& state);
Reply error_reply(int status, const std::string& detail);
Reply error_reply_json(int status, Json detail);
// The organisation's seed record ("orgs"."<id>"), or an empty object.
Json org_record(const Json& state, const std::string& org);
// The key id an account lists for a key: its seeded "key_id", else its fingerprint.
std::string key_id_of(const std::string& key, const Json& record);

// Each route family registers itself here (one function per source file).
void register_core_routes(MemoryService& service);
void register_memory_routes(MemoryService& service);
void register_instance_routes(MemoryService& service);
void register_org_routes(MemoryService& service);
void register_account_routes(MemoryService& service);

}  // namespace tavro::memsvc
