// The window's install run on a worker thread, its progress, the result card, the restart gate
// and the follow-up actions (recheck, report, verification, withdraw, import).
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <future>
#include <set>

#include "installer_gui/entry.hpp"
#include "installer_gui/errors.hpp"
#include "installer_gui/identity.hpp"
#include "installer_gui/packages.hpp"
#include "installer_gui/sharing.hpp"
#include "installer_gui/value_card.hpp"
#include "installer_gui/window_common.hpp"
#include "installer_gui/window_ui.hpp"
#include "installer_gui/wiring.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "tavro_keyfile/keyfile.hpp"

namespace tavro::installer {

using platform::text_of;

namespace {
// Sixty '=' characters that frame the warning blocks written to the log.
const std::string SEP_EQ(60, '=');

// Builds the string by concatenation rather than std::string(n, c), so the unit may be a
// multi-byte UTF-8 character such as "─"; n of zero or less gives an empty string.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Returns "?" when obj is not an object, lacks the key, or holds null there. The log lines can
// then print a placeholder instead of the text of a missing value.
std::string shown(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return "?";
  return text_of(obj[key]);
}

// A snapshot of the window's choices, taken on the interface thread in start(), so the worker
// thread never reads widgets. Both the snippet and the history import default to on.
struct RunInputs {
  std::vector<std::string> agents;
  bool snippet = true;
  std::string key, subject, device_name, note, scope;
  bool import_history = true;
};

// Builds the text of the final share question from the install preview. Each summary entry gives
// one line. An available entry lists its kinds, sorted, as kind×count joined by "、"; for example
// {"note":"2","chat":"5"} becomes "chat×5、note×2", and an empty or absent kinds object shows a
// fallback. An unavailable entry gets a line saying it will be skipped.
std::string share_question(const Json& preview) {
  std::string lines;
  const Json& summary = platform::member_or_null(preview, "summary");
  if (summary.is_array()) {
    for (const auto& e : summary) {
      std::string agent = agent_display(platform::get_string(e, "agent").value_or(""));
      if (platform::get_bool(e, "available") == true) {
        std::vector<std::pair<std::string, std::string>> kinds;
        const Json& k = platform::member_or_null(e, "kinds");
        if (k.is_object())
          for (auto it = k.begin(); it != k.end(); ++it) kinds.emplace_back(it.key(), text_of(*it));
        // Sorting the (kind, count) pairs fixes the order of the listing, whatever order the kinds
        // object iterates in.
        std::sort(kinds.begin(), kinds.end());
        std::string kinds_text;
        for (const auto& [kind, n] : kinds)
          kinds_text += (kinds_text.empty() ? "" : "、") + kind + "×" + n;
        if (kinds_text.empty()) kinds_text = "未知类型";
        lines += "· " + agent + "：" + text_of(platform::member_or_null(e, "count")) + " 条（" +
                 kinds_text + "）\n";
      } else {
        lines += "· " + agent + "：摘要不可用（这部分将跳过）\n";
      }
    }
  }
  // A missing or null total shows as "0" instead of the text of a null.
  auto count = [&](const char* key) {
    const Json& v = platform::member_or_null(preview, key);
    return v.is_null() ? std::string("0") : text_of(v);
  };
  return "将把本机这些软件的历史记忆**上交到组织共享池（其他成员可读）**：\n\n" + lines + "\n共 " +
         count("total") + " 条（自动跳过人格/身份文件 " + count("persona_skipped") +
         " 条 —— 它们不上交）\n\n" +
         "⚠️ "
         "上交后可整批撤回（新成员立刻看不到）；但**已看过/已引用过的内容无法收回**。\n\n"
         "确认上交？";
}

// The key the run used: the one written into the wirings under its fingerprint, else the
// typed key or the lookup when they carry that fingerprint. A run without a key leaves the
// lookup to the follow-up action itself.
std::string key_of_run(const Targets& t, const std::string& key_fp, const std::string& typed) {
  // An empty fingerprint means the run used no key. Returning "" lets withdraw_batch and
  // import_core fall back to the team key file themselves, since they see run_had_key as false.
  if (key_fp.empty()) return "";
  // Candidates are tried in order: the keys written into the wirings, then the typed key, then the
  // team key file. A candidate is taken only when its fingerprint equals key_fp.
  for (const auto& w : wired_subjects(t))
    if (keyfile::key_fingerprint(w.key) == key_fp) return w.key;
  if (!typed.empty() && keyfile::key_fingerprint(typed) == key_fp) return typed;
  std::string found = keyfile::load_team_key().first;
  if (!found.empty() && keyfile::key_fingerprint(found) == key_fp) return found;
  // No candidate matched the run's fingerprint. The follow-up actions then see a run that had a
  // key but an empty run_key_; withdraw refuses with an error, and import goes on with an empty
  // key.
  return "";
}
}  // namespace

// Runs on the worker thread; widgets are reached only through posted tasks.
struct WindowRun {
  // Dereferenced only inside tasks posted to the interface thread, never on the worker itself.
  InstallerWindow* w;
  // Shared with the window. Once the window detaches it, posts return false and do nothing, so the
  // worker can outlive the window without touching freed widgets.
  std::shared_ptr<Poster> poster;
  // Copies of the window's targets and config, taken when the run starts, so the worker reads no
  // window members.
  Targets targets;
  WindowConfig config;
  RunInputs in;

  // The bool result of the post is dropped here; only on_confirm checks it.
  void post(std::function<void()> task) const { poster->post(std::move(task)); }
  // Copies the pointer and the line into the task, because the line must still exist when the
  // interface thread appends it.
  void log(const std::string& line) const {
    auto* win = w;
    post([win, line] { win->append_log(line); });
  }

  // The entry point of the worker thread, called once per run from start().
  void work() {
    // Every child started from now on sees the choice; our own environment stays untouched.
    platform::set_child_env("TAVRO_TELEMETRY_PREVIEW", in.snippet ? "1" : "0");
    std::string ids;
    for (const auto& a : in.agents) ids += (ids.empty() ? "" : "、") + a;
    log("开始为这些软件接入记忆：" + (ids.empty() ? std::string("（没有勾选任何软件）") : ids));
    // Any exception out of run(), including one from install(), ends in fail(). The catch-all also
    // covers throws that are not std::exception.
    try {
      run();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("未知错误");
    }
  }

  // Reads pct_ inside the posted task, on the interface thread, so the bar keeps the last stage
  // reached before the error.
  void fail(const std::string& message) {
    log("\n错误：" + message);
    auto* win = w;
    post([win] {
      win->finish(bar_state(false, win->pct_), "❌ 安装失败（原因见下方日志）", RED);
    });
  }

  void run() {
    auto* win = w;
    // The stage and confirm callbacks capture this shared_ptr copy and the window pointer by
    // value, rather than this.
    auto poster_copy = poster;
    InstallOptions o;
    o.py = config.py;
    o.with_packages = config.with_packages;
    if (!in.key.empty()) o.key = in.key;
    o.wheel_dir = _resource_dir() / "wheels";
    o.log = [this](const std::string& line) { log(line); };
    // Stores the stage's percentage in pct_ as well as the bar, so a later finish() or fail() can
    // build its bar value from the last stage reached.
    o.on_stage = [win, poster_copy](int pct, const std::string& text) {
      poster_copy->post([win, pct, text] {
        win->pct_ = pct;
        win->bar->setValue(pct);
        win->set_status(text, "#333");
      });
    };
    if (!in.subject.empty()) o.subject = in.subject;
    if (!in.device_name.empty()) o.display_name = in.device_name;
    if (!in.note.empty()) o.owner_note = in.note;
    o.detect = false;
    o.join_scope = in.scope;
    o.import_history = in.import_history;
    o.i_understand_irreversible = true;
    o.enable_autoupdate = config.enable_autoupdate;
    // Blocks the worker until the user answers a modal question on the interface thread. The
    // promise sits in a shared_ptr so the posted task and this frame both own it.
    o.on_confirm = [win, poster_copy](const Json& preview) -> bool {
      auto answer = std::make_shared<std::promise<bool>>();
      auto future = answer->get_future();
      std::string text = share_question(preview);
      bool posted = poster_copy->post([win, text, answer] {
        bool yes = false;
        // Any exception from the dialog counts as "no". set_value runs on every path through the
        // task, so the worker is not left waiting on an answered question.
        try {
          yes = ask_question(win, "上交历史记忆 · 最后确认", text);
        } catch (...) {
        }
        answer->set_value(yes);
      });
      // The window is gone and the question was never queued, so decline at once instead of
      // waiting on a future no one will fulfil.
      if (!posted) return false;
      try {
        // If the queued task is dropped unrun, the last owner of the promise dies without a value
        // and get() throws broken_promise, which lands in the catch below.
        return future.get();  // a question dropped with the window counts as "no"
      } catch (...) {
        return false;
      }
    };

    // Runs synchronously on the worker; every progress line, stage and question above arrives
    // through the callbacks in o.
    Json result = install(targets, in.agents, o);
    const Json& instance = platform::member_or_null(result, "instance");
    std::string key_fp = platform::get_string(result, "key_fp").value_or("");
    std::string run_key = key_of_run(targets, key_fp, in.key);
    std::string header;
    // The instance header is fetched only for runs that used a key. A failure here leaves it
    // empty, and import_core then fetches it again when clicked.
    if (!key_fp.empty()) {
      try {
        header = ensure_instance_identity(targets).header();
      } catch (...) {
      }
    }
    // Hands the result and the run's key, header and ticked agents to the window, where
    // withdraw_batch and import_core read them later.
    post([win, result, run_key, header, agents = in.agents] {
      win->result_ = result;
      win->run_key_ = run_key;
      win->run_instance_header_ = header;
      win->run_agents_ = agents;
    });

    FirstScreenOptions fo;
    fo.with_status = true;
    fo.status_check = [](const Targets& t) { return check_status(t); };
    fo.log = [this](const std::string& line) { log(line); };
    fo.health_timeout_s = config.health_timeout_s;
    Json card = first_screen(targets, in.agents,
                             platform::get_string(result, "device_id").value_or(""), fo);
    post([win, card] { win->show_card(card); });

    const Json& shared = platform::member_or_null(result, "shared");
    std::string source_id = platform::get_string(shared, "source_id").value_or("");
    // The withdraw button is offered only when the result names a shared source_id, that is, when
    // something was actually handed over.
    if (!source_id.empty()) {
      post([win, source_id] {
        win->withdraw_button = new QPushButton("撤回本次上交（新成员立刻看不到）");
        win->withdraw_button->setFont(ui_font(9));
        QObject::connect(win->withdraw_button, &QPushButton::clicked, win,
                         [win, source_id] { win->withdraw_batch(source_id); });
        win->add_card_button(win->withdraw_button);
      });
    }

    // There are three outcomes. Enrolled means full success. No HTTP answer means a local-only
    // install, also treated as success. An HTTP answer without enrolment is the failure branch
    // below.
    bool enrolled = platform::get_bool(instance, "enrolled") == true;
    const Json& http = platform::member_or_null(instance, "enroll_http");
    if (enrolled || !platform::truthy(http)) {  // no HTTP answer: the local-only run
      std::string final_status = enrolled ? "✅ 安装完成！" : "✅ 仅本机安装完成（未连接云端）";
      try {
        // The set removes duplicate agents and sorts them. It records what is wired on disk now,
        // which may differ from the ticked agents.
        std::set<std::string> wired;
        for (const auto& ws : wired_subjects(targets)) wired.insert(ws.agent);
        Json state = Json::object();
        state["installed_at"] = platform::format_local(platform::now(), "%Y-%m-%dT%H:%M:%S");
        state["key_fp"] = key_fp;
        state["agents"] = Json(std::vector<std::string>(wired.begin(), wired.end()));
        state["enrolled"] = enrolled;
        // Errors while writing the state are swallowed so they cannot turn a success into a
        // failure. verify_config reads key_fp back from this state and reports no install record
        // when it is absent.
        keyfile::write_install_state(state, targets.tavro_home());
      } catch (...) {
      }
      post([win, final_status] {
        // The gate is shown only on the two success paths, after finish() has updated the bar and
        // status.
        win->finish(bar_state(true, win->pct_), final_status, GREEN);
        try {
          win->show_gate();
        } catch (...) {
        }
      });
    } else {
      // The HTTP status is only logged and shown; the install itself is not rolled back.
      std::string code = text_of(http);
      std::string reason = platform::get_string(instance, "enroll_reason").value_or("");
      log("\n" + SEP_EQ);
      log("⚠️ 设备登记失败（HTTP " + code + "）：" +
          (reason.empty() ? "未给出原因" : reason));
      log("   ⇒ 本机**未**接入组织记忆；管理后台也**不会**出现这台设备。");
      log("   ⇒ 常见原因：随包的 Key 已被轮换/吊销（旧安装包），或网络不可达。");
      log("      处置：到账号中心**重新出包**（新包用一次性兑换码、不再内嵌固定 Key），");
      log("            并删除本目录下旧的 tavro_team.key，再重装一次。");
      log(SEP_EQ);
      post([win, code] {
        win->finish(bar_state(false, win->pct_),
                    "⚠️ 装机完成，但设备登记失败（HTTP " + code + "）——见下方日志",
                    AMBER);
      });
    }

    // Checked after, and independently of, the enrolment outcome. A share error raises a warning
    // dialog, while an empty share only logs its note.
    if (result.contains("share_error")) {
      std::string error = text_of(result["share_error"]);
      log("\n" + SEP_EQ);
      log("⚠️ 本机历史/记忆**上交未完成**：" + error);
      log(SEP_EQ);
      post([win, error] {
        try {
          show_warning(win, "本机历史上交未完成",
                       "安装已完成，但「本机历史/记忆上交」没有完成：\n\n" + error +
                           "\n\n（身份文件是否已同步，看下方「核心记忆同步」读数。）\n"
                           "可点击下方「导入本机核心记忆文件」重试。");
        } catch (...) {
        }
      });
    } else if (result.contains("share_empty")) {
      log("  ℹ️ " + text_of(platform::member_or_null(result["share_empty"], "note")));
    }

    // The self-check goes to the log after the status posts. The import button is added last, so
    // it sits below any withdraw button on the card.
    self_check(result);
    post([win] {
      win->import_button = new QPushButton("导入本机核心记忆文件（含身份/人格 · 仅管理员可见）");
      win->import_button->setFont(ui_font(9));
      QObject::connect(win->import_button, &QPushButton::clicked, win,
                       [win] { win->import_core(); });
      win->add_card_button(win->import_button);
    });
  }

  void self_check(const Json& result) {
    const Json& instance = platform::member_or_null(result, "instance");
    const Json& core = platform::member_or_null(result, "core_sync");
    const Json& autoupdate = platform::member_or_null(result, "autoupdate");
    const Json& core_result = platform::member_or_null(core, "result");
    // Core sync counts as done only when rc equals 0 and result is a non-empty object.
    bool core_ok =
        platform::get_int(core, "rc") == 0LL && core_result.is_object() && !core_result.empty();
    // The fix text depends on whether the core sync was left pending approval at install time.
    std::string core_fix = platform::get_bool(core, "core_sync_pending") == true
                               ? "当时本机还在待审批、上传被 API 拒收 ⇒ "
                                 "现在已批准的话，再双击一次安装器直接安装（幂等）即可补传；"
                                 "或跑 ~/.tavro/tavro_update.py；或等每天 09:30 自动补传"
                               : "身份四件 + 本机技能；可手动跑 python -m tavro.core_sync 补一次";
    struct Check {
      std::string name;
      bool ok;
      std::string fix;
    };
    std::vector<Check> checks = {
        {"接入云端（设备已登记）", platform::get_bool(instance, "enrolled") == true,
         "后台看得到这台机器；若显示待审批，去管理后台批一下"},
        {"核心记忆已上云", core_ok, core_fix},
        {"每日自动更新已注册",
         platform::get_string(autoupdate, "status") == std::string("registered"),
         "每天 09:30 自己检查升级，终身免重装"},
    };
    // The headline line reports success only when all three checks pass; each failed check is then
    // listed with its fix.
    bool all = std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok; });
    const std::string rule = repeat("─", 60);
    log("\n" + rule);
    log(all ? "✅ 生效自检：这台机器已激活（三行全过，不用再装任何东西）"
            : "⚠️ 生效自检：有未就绪项（见 ✗）");
    for (const auto& c : checks) log(c.ok ? "   ✅ " + c.name : "   ❌ " + c.name + " —— " + c.fix);
    // The item count comes from core_result, while the inserted and skipped counts come from its
    // nested result. Each shows "?" when missing.
    if (core_result.is_object() && core_result.contains("items")) {
      const Json& inner = platform::member_or_null(core_result, "result");
      log("   本次同步 " + shown(core_result, "items") + " 条（新增 " + shown(inner, "inserted") +
          " / 内容未变跳过 " + shown(inner, "skipped") + "）");
    }
    log("   剩三步：重启 WorkBuddy → 连接器点「信任 tavro」→ 新开会话即可用。");
    log(rule);
  }
};

// installing_ turns a second click into a no-op. finish() leaves start disabled, so a window
// performs one run.
void InstallerWindow::start() {
  if (installing_) return;
  installing_ = true;
  start_button->setEnabled(false);
  pct_ = 0;
  bar->setValue(0);
  set_status("正在安装，请稍候…", "#333");
  RunInputs in;
  // Checkboxes and agent specs are matched by index; the loop stops at the shorter of the two
  // lists.
  for (std::size_t i = 0; i < agent_checks.size() && i < agents_.size(); ++i)
    if (agent_checks[i]->isChecked()) in.agents.push_back(agents_[i].id);
  in.snippet = snippet_check->isChecked();
  in.key = typed_key();
  in.subject = platform::trim(subject_entry->text().toStdString());
  in.device_name = platform::trim(device_entry->text().toStdString());
  in.note = platform::trim(note_entry->text().toStdString());
  in.scope = join_scope();
  in.import_history = import_check->isChecked();
  // The shared_ptr is captured by the spawned task and keeps the WindowRun alive for as long as
  // the worker runs.
  auto run = std::make_shared<WindowRun>(WindowRun{this, poster_, targets_, config_, in});
  spawn([run] { run->work(); });
}

void InstallerWindow::set_status(const std::string& text, const std::string& colour) {
  set_label(status, text, colour);
}

// The cursor is moved to the end first, so the text lands at the bottom even if the user clicked
// elsewhere in the box; the box is then scrolled to its last line.
void InstallerWindow::append_log(const std::string& line) {
  log_box->moveCursor(QTextCursor::End);
  log_box->insertPlainText(qs(line + "\n"));
  log_box->verticalScrollBar()->setValue(log_box->verticalScrollBar()->maximum());
}

// Enables close and keeps start disabled, so the window allows no second run.
void InstallerWindow::finish(int bar_value, const std::string& text, const std::string& colour) {
  bar->setValue(bar_value);
  set_status(text, colour);
  close_button->setEnabled(true);
  start_button->setEnabled(false);
}

// Shows the card in case it is still hidden and appends the button below the rows already there.
void InstallerWindow::add_card_button(QPushButton* button) {
  card->show();
  card_layout->addWidget(button, 0, Qt::AlignLeft);
}

// Rebuilds the card from the record, replacing whatever the layout held. The widgets taken out are
// released with deleteLater rather than deleted at once.
void InstallerWindow::show_card(const Json& card_record) {
  card->show();
  while (QLayoutItem* item = card_layout->takeAt(0)) {
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  // The previous buttons were among the items just taken out, so their pointers are cleared before
  // any new ones are made.
  withdraw_button = import_button = recheck_button = report_button = nullptr;
  for (const auto& row : card_lines(card_record)) {
    auto* line = new QHBoxLayout;
    auto* title = plain_label(row.title, 9);
    // The title column is 18 widths of the digit '0' in its font, and the value column below is
    // 26; both are fixed so that the rows line up.
    title->setFixedWidth(title->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 18);
    title->setWordWrap(true);
    auto* value = plain_label(row.value, 10, "", true);
    value->setFont(mono_font(10, true));
    value->setFixedWidth(value->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 26);
    // Long titles and values (the activation checklist) wrap inside their columns instead of
    // being cut or running over the explanation beside them.
    value->setWordWrap(true);
    auto* sub = plain_label(row.sub, 9, "#777");
    sub->setWordWrap(true);
    line->addWidget(title, 0, Qt::AlignTop);
    line->addWidget(value, 0, Qt::AlignTop);
    line->addWidget(sub, 1);
    card_layout->addLayout(line);
  }
  card_layout->addWidget(plain_label("🔴 激活三步（不做＝白装）：", 10, "#c62828", true));
  auto* steps = plain_label(wb_activation_text("\n"), 9, GREEN, true);
  steps->setAlignment(Qt::AlignLeft);
  card_layout->addWidget(steps);
  const Json& member_status = platform::member_or_null(card_record, "member_status");
  // The approval recheck button appears only when the record carries a member_status whose ok is
  // not true.
  if (!member_status.is_null() && platform::get_bool(member_status, "ok") != true) {
    recheck_button = new QPushButton("稍后点这里查审批状态");
    recheck_button->setFont(ui_font(9));
    connect(recheck_button, &QPushButton::clicked, this, [this] { recheck(); });
    card_layout->addWidget(recheck_button, 0, Qt::AlignLeft);
  }
  std::string report = platform::get_string(card_record, "report").value_or("");
  if (!report.empty()) {
    report_button = new QPushButton("打开价值报告");
    report_button->setFont(ui_font(9));
    connect(report_button, &QPushButton::clicked, this,
            [report] { open_url(QUrl::fromLocalFile(qs(report)).toString().toStdString()); });
    card_layout->addWidget(report_button, 0, Qt::AlignLeft);
  }
  // The scroll area would squeeze the content to the window's height and clip the card's last
  // lines; holding the content at its full height makes the area scroll instead.
  content_->adjustSize();
  QLayout* content_layout = content_->layout();
  // With wrapped labels the layout's height depends on its width, so it is measured at the
  // viewport's current width.
  int full = content_layout->hasHeightForWidth()
                 ? content_layout->totalHeightForWidth(scroll_->viewport()->width())
                 : content_->sizeHint().height();
  content_->setMinimumHeight(full);
  // The window only grows, never shrinks, and is capped at the primary screen's height less 80.
  // Without a screen the cap is simply the needed height.
  int needed = full + 4;
  if (height() < needed) {
    QScreen* screen = QGuiApplication::primaryScreen();
    int limit = screen ? screen->geometry().height() - 80 : needed;
    resize(width(), std::min(needed, limit));
  }
}

// Builds the restart gate and appends it under log_anchor_'s layout. Each call creates a new group
// box.
void InstallerWindow::show_gate() {
  gate = new QGroupBox("🔴 装完了，但还差三步（不做＝白装）");
  gate->setFont(ui_font(10, true));
  gate->setStyleSheet("QGroupBox { color: #b42318; }");
  auto* layout = new QVBoxLayout(gate);
  for (const auto& step : WB_ACTIVATION_STEPS) layout->addWidget(plain_label(step, 9, "#b42318"));
  gate_result = plain_label("", 9, "#475467");
  gate_result->setWordWrap(true);
  gate_result->setMaximumWidth(560);
  layout->addWidget(gate_result);
  verify_button = new QPushButton("验证配置是否已就位");
  verify_button->setFont(ui_font(9));
  connect(verify_button, &QPushButton::clicked, this, [this] { verify_config(); });
  layout->addWidget(verify_button, 0, Qt::AlignLeft);
  log_anchor_->layout()->addWidget(gate);
}

// The configuration is in place only when the install state has a key_fp, at least one wiring
// exists, and every wired key has that fingerprint. For example, expected "ab12" with wirings
// a=ab12 and b=cd34 fails, and the message shows "a=ab12, b=cd34".
void InstallerWindow::verify_config() {
  try {
    Json state = keyfile::read_install_state(targets_.tavro_home());
    std::string expected = platform::get_string(state, "key_fp").value_or("");
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& ws : wired_subjects(targets_))
      seen.emplace_back(ws.agent, keyfile::key_fingerprint(ws.key));
    bool in_place =
        !expected.empty() && !seen.empty() &&
        std::all_of(seen.begin(), seen.end(), [&](const auto& p) { return p.second == expected; });
    if (in_place) {
      set_label(gate_result,
                "✅ 配置层已就位：各 Agent 配置里的 Key 指纹均 == " + expected +
                    "\n   ⚠️ 进程层要**重启后**才加载 —— 重启 WorkBuddy 后，在 Agent "
                    "里调 "
                    "memory_health，比对它返回的 Key 指纹",
                GREEN);
      return;
    }
    std::string pairs;
    for (const auto& [agent, fp] : seen)
      pairs += (pairs.empty() ? "" : ", ") + agent + "=" + (fp.empty() ? "(空)" : fp);
    set_label(gate_result,
              "⚠️ 配置层未就位：装机指纹 " +
                  (expected.empty() ? "(无装机记录)" : expected) + " ／ 各 Agent 现为 " +
                  (pairs.empty() ? "(读不到接线)" : pairs) +
                  "\n   ⇒ 请重装，或检查是否有旧 Key 文件抢占（见 Key 冲突提示）",
              AMBER);
  } catch (const std::exception& e) {
    set_label(gate_result, std::string("验证失败：") + e.what(), AMBER);
  }
}

// Runs check_status synchronously on the interface thread. A no_wiring answer logs only its
// summary and hint.
void InstallerWindow::recheck() {
  Json r = check_status(targets_);
  append_log("\n==== 接入状态复查（" + _now() + "）====");
  if (platform::get_string(r, "reason") == std::string("no_wiring")) {
    append_log("  " + text_of(platform::member_or_null(r, "summary")) + "  " +
               text_of(platform::member_or_null(r, "hint")));
    return;
  }
  const Json& checked = platform::member_or_null(r, "checked");
  if (checked.is_array())
    for (const auto& e : checked)
      append_log("  " + text_of(platform::member_or_null(e, "label")) + "  " +
                 text_of(platform::member_or_null(e, "agent")) + " → " +
                 text_of(platform::member_or_null(e, "next_step")));
  append_log("  结论：" + text_of(platform::member_or_null(r, "summary")));
}

// Copies the run's state on the interface thread, then works on a spawned task that reaches the
// log only through the poster.
void InstallerWindow::withdraw_batch(const std::string& source_id) {
  std::string key = run_key_;
  bool run_had_key = !platform::get_string(result_, "key_fp").value_or("").empty();
  auto poster = poster_;
  auto* win = this;
  spawn([poster, win, key, run_had_key, source_id] {
    auto log = [poster, win](const std::string& line) {
      poster->post([win, line] { win->append_log(line); });
    };
    try {
      std::string use = key;
      // The team key file is tried only for a run that used no key at all. If the run used a key
      // that could not be recovered, withdrawing stops with an error.
      if (use.empty() && !run_had_key) use = keyfile::load_team_key().first;
      if (use.empty()) throw InstallError("找不到本次安装使用的团队 Key");
      undo_shared_source(source_id, use, log);
    } catch (const std::exception& e) {
      log(std::string("撤回失败：") + e.what());
    }
  });
}

void InstallerWindow::import_core() {
  std::string key = run_key_;
  bool run_had_key = !platform::get_string(result_, "key_fp").value_or("").empty();
  std::string header = run_instance_header_;
  std::string subject = platform::get_string(result_, "subject").value_or("");
  std::string device_id = platform::get_string(result_, "device_id").value_or("");
  std::vector<std::string> agents = run_agents_;
  Targets t = targets_;
  auto poster = poster_;
  auto* win = this;
  spawn([=] {
    auto log = [poster, win](const std::string& line) {
      poster->post([win, line] { win->append_log(line); });
    };
    try {
      std::string use = key;
      if (use.empty() && !run_had_key) use = keyfile::load_team_key().first;
      TargetPython found = find_target_python(&t);
      // Falls back to the installer's own executable when no target Python is found.
      std::filesystem::path python = found.python ? *found.python : platform::executable_path();
      std::string instance_header = header;
      // Fetches the instance header now if the run did not record one.
      if (instance_header.empty()) instance_header = ensure_instance_identity(t).header();
      Json record =
          import_core_files(t, agents, python, use, subject, device_id, instance_header, log);
      log("  ↻ 重试结果：" + platform::utf8_truncate(platform::dump_line(record), 260));
      std::string text, colour;
      // There are three outcomes: imported, with its total; nothing to import, with the reason cut
      // to 60 characters; or not imported, with details in the log.
      if (platform::get_bool(record, "imported") == true) {
        text = "✅ 核心记忆文件已导入（" + shown(record, "total") + " 条）";
        colour = GREEN;
      } else if (record.contains("reason")) {
        text = "ℹ️ 没有需要导入的条目：" +
               platform::utf8_truncate(text_of(record["reason"]), 60) + "（不是故障）";
        colour = "#0b4f9e";
      } else {
        text = "⚠️ 未导入（原因见日志）";
        colour = AMBER;
      }
      // The final status goes through the poster because this code runs off the interface thread.
      poster->post([win, text, colour] { win->set_status(text, colour); });
    } catch (const std::exception& e) {
      log(std::string("导入失败：") + e.what());
    }
  });
}

}  // namespace tavro::installer
