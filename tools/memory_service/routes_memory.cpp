// Memory routes: single and batch ingest, batch withdrawal, recall, and the command queue of
// the updater.
//
// Seed and state members used here (all optional in a seed file):
//   "keys":   {"<team key>": {"org": "<org id>", "revoked": false}}   (shared with other routes;
//             a key without "org" is its own organisation)
//   "memories": [ {"id", "org", "text", "hash", "mtype", "tier", "environment", "kind",
//                 "metadata", "source_id", "source_path", "agent", "instance", "seq"} ]
//             everything the service holds; "hash" is the SHA-256 of the text, "instance" the
//             local instance id of the writer (never its secret), "agent" its subject.
//   "memory_seq": last id number given out.
//   "pending_instances": ["<local instance id>"]   instances still awaiting an administrator's
//             approval: their memory calls are refused with 403, like those of an enrolled
//             instance ("instances") whose status is not "approved".
//   "batches": [ {"org", "source_id"} ]   every batch id an upload used, so that a batch whose
//             items were all skipped can still be withdrawn.
//   "tombstones": [ {"org", "environment", "hash", "source_id"} ]   items of withdrawn batches:
//             a later batch upload skips them instead of bringing them back.
//   "actions": [ {"id", "instance", "action", "args", "status", "result"} ]   commands queued
//             for an instance; "status" is "queued" until the instance acknowledges it.
#include <algorithm>
#include <set>

#include "platform/hash.hpp"
#include "platform/utf8.hpp"
#include "tools/memory_service/service.hpp"

namespace tavro::memsvc {

namespace {

constexpr std::size_t MAX_TEXT_BYTES = 64 * 1024;
constexpr std::size_t MAX_BATCH_ITEMS = 500;
constexpr long long MAX_RECALL_LIMIT = 50;

// ordered_json keeps an object's members in a vector, so adding a member moves the others:
// every member these routes use is created before any reference into the state is taken.
void prepare(Json& state) {
  const std::pair<const char*, Json> members[] = {
      {"memories", Json::array()}, {"memory_seq", Json(0)},    {"pending_instances", Json::array()},
      {"actions", Json::array()},  {"batches", Json::array()}, {"tombstones", Json::array()},
      {"instances", Json::array()}};
  for (const auto& [name, init] : members) {
    bool usable = state.contains(name) &&
                  (init.is_array() ? state[name].is_array() : state[name].is_number_integer());
    if (!usable) state[name] = init;
  }
}

// The caller of a memory route: its organisation, subject and instance.
struct Caller {
  std::string org, agent, instance;
};

// Checks the key and the approval state; on refusal `refusal` holds the answer.
std::optional<Caller> authorise(const Request& req, Json& state, Reply& refusal) {
  prepare(state);
  auto key = team_key(req, state);
  if (!key) {
    refusal = error_reply(401, "invalid api key");
    return std::nullopt;
  }
  Caller c;
  c.org = key->org;
  c.agent = platform::trim(req.header("x-tavro-agent"));
  // Only the part before ":" names the instance; the secret is not kept.
  std::string inst = platform::trim(req.header("x-tavro-instance"));
  c.instance = inst.substr(0, inst.find(':'));
  const Json& pending = state["pending_instances"];
  if (!c.instance.empty() &&
      std::find(pending.begin(), pending.end(), c.instance) != pending.end()) {
    refusal = error_reply(403, "instance pending approval: 设备待管理员审批");
    return std::nullopt;
  }
  for (const auto& inst : state["instances"]) {
    if (c.instance.empty() || inst.value("org", "") != c.org ||
        inst.value("local_instance_id", "") != c.instance)
      continue;
    std::string status = inst.value("status", "approved");
    if (status == "pending") {
      refusal = error_reply(403, "instance pending approval: 设备待管理员审批");
      return std::nullopt;
    }
    if (status != "approved") {
      refusal = error_reply(403, "instance " + status + ": 设备已被管理员拒绝或撤销");
      return std::nullopt;
    }
  }
  return c;
}

std::optional<std::string> text_field(const Json& obj, const char* name, const std::string& def,
                                      std::string& problem) {
  if (!obj.contains(name) || obj[name].is_null()) return def;
  if (!obj[name].is_string()) {
    problem = std::string(name) + " must be a string";
    return std::nullopt;
  }
  return obj[name].get<std::string>();
}

const Json* find_memory(const Json& memories, const std::string& org, const std::string& env,
                        const std::string& hash) {
  for (const auto& m : memories)
    if (m.value("org", "") == org && m.value("environment", "") == env &&
        m.value("hash", "") == hash)
      return &m;
  return nullptr;
}

bool tombstoned(const Json& state, const std::string& org, const std::string& env,
                const std::string& hash) {
  for (const auto& t : state["tombstones"])
    if (t.value("org", "") == org && t.value("environment", "") == env &&
        t.value("hash", "") == hash)
      return true;
  return false;
}

struct NewMemory {
  std::string text, mtype = "note", tier = "fact", environment = "global", kind = "memory";
  Json metadata = Json::object();
};

// Validates one item (single ingest body or batch element); empty `problem` when usable.
NewMemory read_item(const Json& obj, std::string& problem) {
  NewMemory m;
  if (!obj.is_object()) {
    problem = "item must be an object";
    return m;
  }
  auto text = text_field(obj, "text", "", problem);
  if (!text) return m;
  if (platform::trim(*text).empty()) {
    problem = "text must not be empty";
    return m;
  }
  if (text->size() > MAX_TEXT_BYTES) {
    problem = "text too long";
    return m;
  }
  m.text = *text;
  for (auto [name, field] :
       {std::pair{"mtype", &m.mtype}, std::pair{"tier", &m.tier},
        std::pair{"environment", &m.environment}, std::pair{"kind", &m.kind}}) {
    auto v = text_field(obj, name, *field, problem);
    if (!v) return m;
    if (!v->empty()) *field = *v;
  }
  if (obj.contains("metadata") && !obj["metadata"].is_null()) {
    if (!obj["metadata"].is_object()) {
      problem = "metadata must be an object";
      return m;
    }
    m.metadata = obj["metadata"];
  }
  return m;
}

// Stores the memory unless the organisation already holds the same text in that environment;
// returns the stored record and whether it is new.
std::pair<Json, bool> store(Json& state, const Caller& c, const NewMemory& m,
                            const std::string& source_id, const std::string& source_path) {
  Json& memories = state["memories"];
  std::string hash = platform::sha256_hex(m.text);
  if (const Json* held = find_memory(memories, c.org, m.environment, hash)) return {*held, false};
  Json& seq = state["memory_seq"];
  seq = seq.get<long long>() + 1;
  Json rec = {{"id", "mem_" + std::to_string(seq.get<long long>())},
              {"org", c.org},
              {"text", m.text},
              {"hash", hash},
              {"mtype", m.mtype},
              {"tier", m.tier},
              {"environment", m.environment},
              {"kind", m.kind},
              {"metadata", m.metadata},
              {"source_id", source_id},
              {"source_path", source_path},
              {"agent", c.agent},
              {"instance", c.instance},
              {"seq", seq}};
  memories.push_back(rec);
  return {rec, true};
}

// Query terms: ASCII words (lower case, two characters or more) and, for runs of other
// letters such as Chinese, every pair of neighbouring characters (a single one alone).
std::set<std::string> query_terms(const std::string& text) {
  std::set<std::string> terms;
  std::string word;
  std::vector<std::string> run;  // code points of a non-ASCII run
  auto flush_word = [&] {
    if (word.size() >= 2) terms.insert(word);
    word.clear();
  };
  auto flush_run = [&] {
    if (run.size() == 1) terms.insert(run[0]);
    for (std::size_t i = 0; i + 1 < run.size(); ++i) terms.insert(run[i] + run[i + 1]);
    run.clear();
  };
  std::string clean = platform::utf8_sanitize(text);
  for (std::size_t i = 0; i < clean.size();) {
    unsigned char b = static_cast<unsigned char>(clean[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, clean.size() - i);
    if (len == 1) {
      flush_run();
      if (std::isalnum(b))
        word += static_cast<char>(std::tolower(b));
      else
        flush_word();
    } else {
      flush_word();
      std::string cp = clean.substr(i, len);
      // Punctuation and symbols (general punctuation, CJK punctuation, full-width forms'
      // punctuation) separate terms like blanks do.
      bool separator = cp.rfind("\xE2\x80", 0) == 0 || cp.rfind("\xE2\x81", 0) == 0 ||
                       cp.rfind("\xE3\x80", 0) == 0 || cp.rfind("\xEF\xBC", 0) == 0 ||
                       cp.rfind("\xEF\xBD", 0) == 0 || cp == "\xC2\xA0";
      if (separator)
        flush_run();
      else
        run.push_back(cp);
    }
    i += len;
  }
  flush_word();
  flush_run();
  return terms;
}

bool persona_visible(const Json& m, const Caller& c) {
  if (m.value("kind", "") != "persona") return true;
  // Identity files reach only their own machine or person.
  return (!c.instance.empty() && m.value("instance", "") == c.instance) ||
         (!c.agent.empty() && m.value("agent", "") == c.agent);
}

}  // namespace

void register_memory_routes(MemoryService& service) {
  service.route("POST", "/v1/ingest", [](const Request& req, Json& state) {
    Reply refusal;
    auto caller = authorise(req, state, refusal);
    if (!caller) return refusal;
    if (!req.json || !req.json->is_object()) return error_reply(400, "body must be a JSON object");
    std::string problem;
    NewMemory m = read_item(*req.json, problem);
    if (!problem.empty()) return error_reply(422, problem);
    auto [rec, inserted] = store(state, *caller, m, "", "");
    Reply r;
    r.body = Json{{"id", rec["id"]}, {"inserted", inserted}, {"environment", rec["environment"]}};
    return r;
  });

  service.route("POST", "/v1/ingest/batch", [](const Request& req, Json& state) {
    Reply refusal;
    auto caller = authorise(req, state, refusal);
    if (!caller) return refusal;
    if (!req.json || !req.json->is_object()) return error_reply(400, "body must be a JSON object");
    const Json& body = *req.json;
    std::string problem;
    auto source_id = text_field(body, "source_id", "", problem);
    auto source_path = text_field(body, "source_path", "", problem);
    if (!source_id || !source_path) return error_reply(422, problem);
    if (!body.contains("items") || !body["items"].is_array())
      return error_reply(422, "items must be an array");
    if (body["items"].size() > MAX_BATCH_ITEMS) return error_reply(413, "too many items");
    // Validate the whole batch first: a refused batch stores nothing.
    std::vector<NewMemory> items;
    for (std::size_t i = 0; i < body["items"].size(); ++i) {
      items.push_back(read_item(body["items"][i], problem));
      if (!problem.empty()) return error_reply(422, "items[" + std::to_string(i) + "]: " + problem);
    }
    Json& batches = state["batches"];
    Json batch = {{"org", caller->org}, {"source_id", *source_id}};
    if (std::find(batches.begin(), batches.end(), batch) == batches.end()) batches.push_back(batch);
    // Withdrawn items count as skipped and get no id: they stay withdrawn.
    int inserted = 0, skipped = 0, withdrawn = 0;
    Json ids = Json::array();
    for (const auto& m : items) {
      if (tombstoned(state, caller->org, m.environment, platform::sha256_hex(m.text))) {
        ++skipped;
        ++withdrawn;
        ids.push_back(nullptr);
        continue;
      }
      auto [rec, is_new] = store(state, *caller, m, *source_id, *source_path);
      (is_new ? inserted : skipped) += 1;
      ids.push_back(rec["id"]);
    }
    Reply r;
    r.body = Json{{"source_id", *source_id},
                  {"inserted", inserted},
                  {"skipped", skipped},
                  {"withdrawn", withdrawn},
                  {"ids", ids}};
    return r;
  });

  // Withdrawal of a shared batch: its items go, and stay gone for later uploads.
  service.route("POST", "/v1/import/rollback", [](const Request& req, Json& state) {
    Reply refusal;
    auto caller = authorise(req, state, refusal);
    if (!caller) return refusal;
    if (!req.json || !req.json->is_object()) return error_reply(400, "body must be a JSON object");
    std::string problem;
    auto source_id = text_field(*req.json, "source_id", "", problem);
    if (!source_id) return error_reply(422, problem);
    if (platform::trim(*source_id).empty()) return error_reply(422, "source_id required");
    const Json& batches = state["batches"];
    Json batch = {{"org", caller->org}, {"source_id", *source_id}};
    if (std::find(batches.begin(), batches.end(), batch) == batches.end())
      return error_reply(404, "没有这个批次：" + *source_id);
    Json kept = Json::array();
    int deleted = 0;
    for (auto& m : state["memories"]) {
      if (m.value("org", "") == caller->org && m.value("source_id", "") == *source_id) {
        state["tombstones"].push_back(Json{{"org", caller->org},
                                           {"environment", m["environment"]},
                                           {"hash", m["hash"]},
                                           {"source_id", *source_id}});
        ++deleted;
      } else {
        kept.push_back(std::move(m));
      }
    }
    state["memories"] = std::move(kept);
    Reply r;
    r.body = Json{{"source_id", *source_id}, {"deleted", deleted}};
    return r;
  });

  service.route("POST", "/v1/recall", [](const Request& req, Json& state) {
    Reply refusal;
    auto caller = authorise(req, state, refusal);
    if (!caller) return refusal;
    if (!req.json || !req.json->is_object()) return error_reply(400, "body must be a JSON object");
    const Json& body = *req.json;
    std::string problem;
    auto prompt = text_field(body, "prompt", "", problem);
    auto env = text_field(body, "environment", "global", problem);
    if (!prompt || !env) return error_reply(422, problem);
    if (env->empty()) *env = "global";
    if (platform::trim(*prompt).empty()) return error_reply(422, "prompt must not be empty");
    long long limit = 5;
    if (body.contains("limit") && !body["limit"].is_null()) {
      if (!body["limit"].is_number_integer()) return error_reply(422, "limit must be an integer");
      limit = std::clamp(body["limit"].get<long long>(), 1LL, MAX_RECALL_LIMIT);
    }
    bool cross_env = false;
    if (body.contains("cross_env") && !body["cross_env"].is_null()) {
      if (!body["cross_env"].is_boolean()) return error_reply(422, "cross_env must be a boolean");
      cross_env = body["cross_env"].get<bool>();
    }

    auto terms = query_terms(*prompt);
    struct Scored {
      std::size_t score;
      long long seq;
      const Json* m;
    };
    std::vector<Scored> found;
    for (const auto& m : state["memories"]) {
      if (m.value("org", "") != caller->org) continue;
      if (!cross_env && m.value("environment", "") != *env) continue;
      if (!persona_visible(m, *caller)) continue;
      std::string text = platform::to_lower_ascii(m.value("text", ""));
      std::size_t score = 0;
      for (const auto& t : terms) score += text.find(t) != std::string::npos;
      if (score > 0) found.push_back({score, m.value("seq", 0LL), &m});
    }
    std::stable_sort(found.begin(), found.end(), [](const Scored& a, const Scored& b) {
      return a.score != b.score ? a.score > b.score : a.seq > b.seq;
    });
    if (found.size() > static_cast<std::size_t>(limit)) found.resize(limit);
    Json retrieved = Json::array(), items = Json::array();
    for (const auto& f : found) {
      retrieved.push_back((*f.m)["text"]);
      items.push_back(Json{{"id", (*f.m)["id"]},
                           {"text", (*f.m)["text"]},
                           {"environment", (*f.m)["environment"]},
                           {"kind", (*f.m)["kind"]},
                           {"score", f.score}});
    }
    Reply r;
    r.body = Json{{"retrieved", retrieved},
                  {"items", items},
                  {"environment", *env},
                  {"cross_env", cross_env},
                  {"mode", platform::get_string(body, "mode").value_or("hybrid")}};
    return r;
  });

  // The updater's command channel: what an administrator queued for this instance.
  service.route("GET", "/v1/instance/actions", [](const Request& req, Json& state) {
    Reply refusal;
    auto caller = authorise(req, state, refusal);
    if (!caller) return refusal;
    if (caller->instance.empty()) return error_reply(400, "x-tavro-instance required");
    Json out = Json::array();
    for (const auto& a : state["actions"])
      if (a.value("instance", "") == caller->instance && a.value("status", "queued") == "queued")
        out.push_back(Json{{"id", a.value("id", "")},
                           {"action", a.contains("action") ? a["action"] : Json()},
                           {"args", a.value("args", Json::object())}});
    Reply r;
    r.body = Json{{"actions", out}};
    return r;
  });

  service.route(
      "POST", "/v1/instance/actions/([A-Za-z0-9_.-]+)/ack", [](const Request& req, Json& state) {
        Reply refusal;
        auto caller = authorise(req, state, refusal);
        if (!caller) return refusal;
        if (caller->instance.empty()) return error_reply(400, "x-tavro-instance required");
        if (!req.json || !req.json->is_object())
          return error_reply(400, "body must be a JSON object");
        std::string status = platform::get_string(*req.json, "status").value_or("");
        if (status != "done" && status != "failed" && status != "rejected")
          return error_reply(422, "status must be done, failed or rejected");
        for (auto& a : state["actions"]) {
          if (a.value("id", "") != req.params[0] || a.value("instance", "") != caller->instance)
            continue;
          a["status"] = status;
          a["result"] = Json{{"status", status},
                             {"detail", platform::get_string(*req.json, "detail").value_or("")}};
          Reply r;
          r.body = Json{{"id", req.params[0]}, {"status", status}};
          return r;
        }
        return error_reply(404, "no such action for this instance");
      });
}

}  // namespace tavro::memsvc
