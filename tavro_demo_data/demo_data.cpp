/*
 * Builds a fixed set of sample telemetry rows as JSON and writes them as JSON Lines. demo_events
 * places five blocks of activity relative to a reference time and fills each row through
 * write_row, recall_row or import_row. Each of these starts from head and looks texts up through
 * MEM, so every fingerprint is computed from the memory text itself. dump_row serializes one row
 * by walking objects and arrays itself, handing only keys and scalars to platform::dump_line. main
 * ties the two together for the standalone program.
 */
#include "tavro_demo_data/demo_data.hpp"

#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/hash.hpp"
#include "platform/text_file.hpp"
#include "platform/utf8.hpp"

namespace tavro::demo_data {

namespace {

using platform::SysTime;
using std::chrono::hours;
using std::chrono::minutes;

const std::map<std::string, std::string, std::less<>>& memories() {
  // A function-local static is built once, on first use, so MEM never runs before the table
  // exists. std::less<> lets string_view keys be looked up without building a std::string.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"org", "接入 Tavro 用的 org 是 tavro-team，5 台电脑共用同一把团队 Key"},
      {"key", "团队 Key 只在 .tmp 下不入仓，明文不进 Git"},
      {"rls", "RLS 策略：org 间强隔离永不跨 org；同 org 内可见性靠 visibility 列"},
      {"gate", "提交前跑闸门：必须用项目 .venv，否则缺 sqlite-vec 会假红"},
      {"price", "GLM-5.2 价格：输入 0.005267/1k tok、输出 0.017953/1k tok"},
      {"vec", "BGE-M3 本地 embedding：CPU 8115（maxlen 512）/ GPU 8116（1024 维）"},
      {"cf", "云助手单 region 上限 1000 条 Command，且永久累积不释放"},
      {"rule", "对外不提供 API Key，必须 BYOK；公开化要抹除 Git 历史"},
  };
  return m;
}

Json head(SysTime t, const char* call, const std::string& agent, const std::string& device,
          int latency_ms) {
  Json r = Json::object();
  // Times are shown in UTC+8 whatever the machine's zone is, so the %z here always prints +0800.
  r["ts"] = platform::format_utc8(t, "%Y-%m-%dT%H:%M:%S%z");
  r["call"] = call;
  r["agent_id"] = agent;
  r["device_id"] = device;
  r["ok"] = true;
  r["latency_ms"] = latency_ms;
  return r;
}

struct Block {
  SysTime start;
  std::string device, agent;
};

Json write_row(const Block& b, int minute, std::string_view key) {
  const std::string& text = MEM(key);
  // The written id is "mem_" plus the same 12-digit fingerprint, so it matches the fingerprint
  // that a recall of this text reports.
  std::string f = fp(text);
  Json r = head(b.start + minutes(minute), "memory_write", b.agent, b.device, 1500);
  r["written"] = Json::array({f});
  r["hit"] = true;
  r["written_ids"] = Json::array({"mem_" + f});
  r["n_written"] = 1;
  r["written_previews"] = Json::array({text});
  return r;
}

Json recall_row(const Block& b, int minute, const std::string& question,
                const std::vector<std::string_view>& keys) {
  // An empty key list stands for a recall that found nothing. It gets hit false, latency 640
  // instead of 700, environment "global" and a note; otherwise environment is null.
  bool empty = keys.empty();
  Json r = head(b.start + minutes(minute), "memory_recall", b.agent, b.device, empty ? 640 : 700);
  Json fps = Json::array(), previews = Json::array();
  for (auto k : keys) {
    fps.push_back(fp(MEM(k)));
    previews.push_back(MEM(k));
  }
  // Only the question's fingerprint is stored, never its text.
  r["prompt_hash"] = fp(question);
  r["retrieved"] = fps;
  r["hit"] = !empty;
  r["environment"] = empty ? Json("global") : Json(nullptr);
  if (empty) r["note"] = "empty_recall_environment_default";
  r["n_retrieved"] = keys.size();
  r["retrieved_previews"] = previews;
  return r;
}

Json import_row(const Block& b, int minute) {
  Json r = head(b.start + minutes(minute), "memory_import", b.agent, b.device, 5200);
  r["hit"] = true;
  r["written_ids"] = Json::array({"mem_imp_1", "mem_imp_2"});
  r["imported"] = 42;
  return r;
}

void dump_to(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a Json lets dump_line quote and escape it the same way it does string
      // values.
      out += platform::dump_line(Json(it.key()));
      out += ": ";
      dump_to(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      dump_to(v[i], out);
    }
    out += ']';
  } else {
    out += platform::dump_line(v);
  }
}

}  // namespace

const std::string& MEM(std::string_view key) {
  auto it = memories().find(key);
  if (it == memories().end()) throw std::out_of_range("no sample memory " + std::string(key));
  return it->second;
}

std::string fp(std::string_view text) { return platform::fingerprint12(text); }

Json demo_events(std::optional<SysTime> now_opt) {
  SysTime now = now_opt ? *now_opt : platform::now();
  // The hour in UTC+8 (a whole-hour offset, so flooring the UTC hour is the same), minus 2 days.
  SysTime base = std::chrono::floor<hours>(now) - hours(48);
  // Example: with now at 14:37, base is 14:00 two days earlier. b2 then starts at 19:00 that day,
  // b3 and b3w at 16:00 the next day, and b4 at 08:37 today, six hours back.
  Block b1{base, DEV1, "workbuddy"};
  Block b2{base + hours(5), DEV2, "codex"};
  Block b3{base + hours(26), DEV3, "harness"};
  // b3w shares b3's start but uses another device and agent, so rows from two devices interleave
  // within the same block.
  Block b3w{base + hours(26), DEV1, "workbuddy"};
  Block b4{now - hours(6), DEV1, "workbuddy"};
  return Json::array({
      write_row(b1, 0, "org"),
      write_row(b1, 3, "key"),
      write_row(b1, 7, "rls"),
      recall_row(b1, 9, "接入用的 org 是哪个", {"org"}),
      recall_row(b1, 12, "Key 怎么保存的", {"key"}),
      write_row(b2, 0, "gate"),
      recall_row(b2, 4, "接入 org 叫什么", {"org"}),
      recall_row(b2, 8, "提交前要注意什么", {"gate"}),
      recall_row(b2, 12, "RLS 怎么隔离的", {"rls"}),
      recall_row(b2, 20, "接入 org 叫什么", {"org"}),
      recall_row(b2, 25, "生产环境的闸门怎么跑", {}),
      write_row(b3, 0, "vec"),
      write_row(b3w, 5, "cf"),
      recall_row(b3, 8, "embedding 服务端口", {"vec", "org"}),
      recall_row(b3, 14, "云助手有什么坑", {"cf"}),
      recall_row(b3, 30, "闸门用哪个 python", {"gate"}),
      write_row(b4, 0, "price"),
      write_row(b4, 2, "rule"),
      recall_row(b4, 5, "GLM 的价格是多少", {"price", "org"}),
      recall_row(b4, 9, "对外提交有什么规矩", {"rule"}),
      import_row(b4, 12),
      recall_row(b4, 16, "云助手配额是多少", {"cf"}),
      recall_row(b4, 22, "embedding 哪台机器在跑", {"vec"}),
  });
}

std::string dump_row(const Json& row) {
  std::string out;
  dump_to(row, out);
  return out;
}

int main(int argc, char** argv) {
  Json rows = demo_events();
  std::cout << "样例事件 " << rows.size() << " 条" << std::endl;
  // With no non-empty argument, the program only prints the count.
  if (argc > 1 && argv[1] != nullptr && argv[1][0] != '\0') {
    std::filesystem::path out = std::filesystem::absolute(argv[1]);
    std::string text;
    // Rows are joined with LF first and then converted to the platform's line ends as one text
    // before the atomic write.
    for (const Json& r : rows) text += dump_row(r) + "\n";
    platform::WriteResult w = platform::write_file_atomic(out, platform::to_platform_newlines(text),
                                                          platform::WriteOptions{{}, true, false});
    if (!w.ok) {
      std::cerr << "❌ 无法写入样例事件文件 " << out.string() << "：" << w.error << std::endl;
      return 1;
    }
    std::cout << "已写入 " << out.string() << std::endl;
  }
  return 0;
}

}  // namespace tavro::demo_data
