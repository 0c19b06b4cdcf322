// The installer window offscreen, against the stand-in service, in a sandbox home: the options
// and their hints, the run by clicking its button and every end state, the share question, the
// follow-up actions, and the window staying responsive while the run waits.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest/QtTest>
#include <atomic>
#include <memory>
#include <thread>

// moc needs only the test class; it cannot parse all of our headers.
#ifndef Q_MOC_RUN
#include "installer_gui/install.hpp"
#include "installer_gui/service_client.hpp"
#include "installer_gui/window_ui.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "tavro_keyfile/keyfile.hpp"
#include "tests/support/stand_in_adapters.hpp"
#include "tests/support/support.hpp"
#include "tools/memory_service/service.hpp"
#endif

using namespace tavro;
using installer::InstallerWindow;
using platform::Json;
namespace fs = std::filesystem;

namespace {

// The key the seeded service places in org-a; the runs type it, and its fingerprint is what the
// hints, gate and install state are checked against.
const std::string KEY = "tk-window-live-0123456789abcdef";
// Seeded under org-b, which has no orgs entry; tests write it into the key file so they can show
// that a typed key wins over the file.
const std::string OTHER_KEY = "tk-window-other-org-9876543210";

// Converts to std::string so QCOMPARE can set label text directly against the expected UTF-8
// literals.
std::string text(const QLabel* label) { return label->text().toStdString(); }
// Used to find a colour code inside the widget's style sheet, since colour is only visible there.
std::string style(const QWidget* w) { return w->styleSheet().toStdString(); }

}  // namespace

// Each slot gets a fresh sandbox home, a freshly seeded in-process service and a dialog seam that
// records calls, all set up by init() and taken down by cleanup().
class WindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::TempDir> dir_;
  // Restarted by start_service whenever a test needs a different seed; the window reaches it only
  // through TAVRO_BASE_URL.
  std::unique_ptr<memsvc::MemoryService> service_;
  // Set as HOME in init(), so the key file, install state and host configs all land under the
  // temporary directory.
  fs::path home_;
  // Title and text of every question and warning the seam received, in order; the default question
  // hook also answers no.
  std::vector<std::pair<std::string, std::string>> questions_, warnings_;
  // URLs the window asked to open, recorded instead of being opened.
  std::vector<std::string> opened_;

  fs::path tavro_home() const { return home_ / ".tavro"; }

  // Stops any earlier service before starting the new one, then exports its URL; reload_base_url
  // must come after set_env or the installer keeps the previous address.
  void start_service(Json seed) {
    if (service_) service_->stop();
    service_ = std::make_unique<memsvc::MemoryService>(std::move(seed));
    service_->start();
    platform::set_env("TAVRO_BASE_URL", service_->base_url());
    installer::reload_base_url();
  }

  // approval is stored on KEY only; enrolment_refused passes "refuse" to get the HTTP 403 path,
  // and every other test uses "auto".
  static Json seed(const std::string& approval = "auto") {
    Json s = Json::object();
    // Missing intermediate objects are created by assignment, so the empty object grows "keys" and
    // "orgs" here.
    s["keys"][KEY] = Json{{"org", "org-a"}, {"approval", approval}};
    s["keys"][OTHER_KEY] = Json{{"org", "org-b"}};
    s["orgs"]["org-a"] = Json{{"display", "研发部"}, {"members", Json::array()}};
    return s;
  }

  // Copies only the recorded requests whose path matches exactly, leaving the service's own list
  // untouched.
  std::vector<memsvc::Recorded> requests_to(const std::string& path) const {
    std::vector<memsvc::Recorded> out;
    for (auto& r : service_->requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::string log_text(const InstallerWindow& w) const {
    return w.log_box->toPlainText().toStdString();
  }

  // Packages are skipped and the health wait is kept to 2 s so each run stays short; the fields
  // are copied into every window built by a test.
  static installer::WindowConfig config() {
    installer::WindowConfig c;
    c.py = "/usr/bin/python3";
    c.with_packages = false;
    c.health_timeout_s = 2.0;
    return c;
  }

  // Clicks start and waits for the run and what follows it (the import button comes last).
  static void run_to_end(InstallerWindow& w) {
    // The click goes through Qt's event path, so it runs the same slot a user's click would.
    QTest::mouseClick(w.start_button, Qt::LeftButton);
    // The close button is enabled at every end state, success or failure, so it marks the end of
    // the run itself.
    QTRY_VERIFY_WITH_TIMEOUT(w.close_button->isEnabled(), 120000);
    // Work posted after the run, such as adding the import button, is still pending when close is
    // enabled, so the task count must also reach zero.
    QTRY_VERIFY_WITH_TIMEOUT(InstallerWindow::running_tasks() == 0, 60000);
    // Delivers whatever the last task posted before the test inspects widgets.
    QCoreApplication::processEvents();
  }

  // Writes n one-line JSON memories under the agent directory; with n = 3 the share question is
  // expected to list three items of kind memory.
  void write_items(const fs::path& agent_dir, int n) {
    std::string lines;
    for (int i = 0; i < n; ++i)
      lines +=
          platform::dump_line(Json{{"text", "memory " + std::to_string(i)}, {"kind", "memory"}}) +
          "\n";
    test::write_file(agent_dir / "items.jsonl", lines);
    test::write_stand_in_adapters(tavro_home(), {"workbuddy"});
  }

 private slots:
  // Runs before every test slot, so no state or environment from one test reaches the next.
  void init() {
    dir_ = std::make_unique<test::TempDir>("tavro-window");
    home_ = dir_->path / "home";
    fs::create_directories(home_);
    // Pointing HOME at the sandbox keeps the tests away from the real user's configuration files.
    platform::set_env("HOME", home_.string());
    // Any of these left in the environment would override the key, device or subject the window
    // reads, so all are cleared.
    for (const char* v : {"TAVRO_HOME", "TAVRO_API_KEY", "TAVRO_INVITE", "TAVRO_DEVICE_ID",
                          "TAVRO_SUBJECT", "TAVRO_TELEMETRY_PREVIEW", "TAVRO_HARNESS_DIR"})
      platform::unset_env(v);
    platform::set_resource_dir(dir_->path / "data");
    // Drops an overlay a previous run left for child processes; full_run_by_clicking_start checks
    // that the run sets it again.
    platform::forget_child_env("TAVRO_TELEMETRY_PREVIEW");
    // A program name without a claim code, so windows start in the plain key-file mode unless a
    // test renames it.
    installer::set_program_path((dir_->path / "tavro-installer").string());
    start_service(seed());
    questions_.clear();
    warnings_.clear();
    opened_.clear();
    installer::DialogSeam seam;
    seam.question = [this](const std::string& t, const std::string& x) {
      questions_.emplace_back(t, x);
      // Declines every question unless a test installs its own seam, so no history is shared by
      // default.
      return false;
    };
    seam.warning = [this](const std::string& t, const std::string& x) {
      warnings_.emplace_back(t, x);
    };
    seam.open_url = [this](const std::string& url) { opened_.push_back(url); };
    installer::set_dialog_seam(seam);
  }

  // Waits for background tasks before the seam, service and sandbox go, so none of them runs
  // against a stopped service or a deleted directory.
  void cleanup() {
    QTRY_VERIFY_WITH_TIMEOUT(InstallerWindow::running_tasks() == 0, 60000);
    installer::set_dialog_seam({});
    if (service_) service_->stop();
    service_.reset();
    platform::set_resource_dir({});
    dir_.reset();
  }

  // Points below 10 double (8 gives 16, 9 gives 18); from 10 on they are times 1.5 (10 gives 15,
  // 11 gives 16.5 and so 17, 17 gives 25.5 and so 26).
  void font_scaling_data() {
    QTest::addColumn<double>("pt");
    QTest::addColumn<int>("px");
    QTest::newRow("8") << 8.0 << 16;
    QTest::newRow("9") << 9.0 << 18;
    QTest::newRow("10") << 10.0 << 15;
    QTest::newRow("11") << 11.0 << 17;
    QTest::newRow("17") << 17.0 << 26;
    QTest::newRow("half rounds up") << 8.25 << 17;  // 16.5, not to even
    // 0.1 point would otherwise round to 0 pixels.
    QTest::newRow("at least 1") << 0.1 << 1;
  }
  void font_scaling() {
    QFETCH(double, pt);
    QFETCH(int, px);
    QCOMPARE(installer::_fs(pt), px);
  }

  // Claim code and a key file: the hint names both; a typed key takes over; clearing goes back.
  void key_hint_follows_the_entry() {
    // The key file holds OTHER_KEY, so both the claim code from the program name and this file's
    // fingerprint should appear in the hint.
    test::write_file(tavro_home() / keyfile::KEY_FILENAME, OTHER_KEY + "\n");
    // The code in the expected hint is taken from this executable name.
    installer::set_program_path((dir_->path / "install_tavro_abcdefgh2345.exe").string());
    InstallerWindow w(config());
    const std::string old_fp = keyfile::key_fingerprint(OTHER_KEY);
    const std::string claimed =
        "✅ 已识别兑换码（abcdefgh2345），点击安装时将自动获取本设备 Key"
        "；也可留空复用本机旧 Key（指纹 " +
        old_fp + "）";
    QCOMPARE(text(w.key_hint), claimed);
    // Spaces on both sides are typed, yet the hint shows the fingerprint of the bare KEY, so the
    // entry is trimmed before fingerprinting.
    QTest::keyClicks(w.key_entry, QString::fromStdString("  " + KEY + " "));
    QCOMPARE(text(w.key_hint), "✅ 已手动输入（指纹 " + keyfile::key_fingerprint(KEY) +
                                   "）—— 将用这把 Key，不再走兑换码");
    QVERIFY(style(w.key_hint).find("#1a7f37") != std::string::npos);
    // Emptying the entry must bring back the claim-code hint exactly, not the typed-key one.
    w.key_entry->clear();
    QCOMPARE(text(w.key_hint), claimed);

    // Without the claim code: the key file, shown by its name only.
    installer::set_program_path((dir_->path / "tavro-installer").string());
    InstallerWindow plain(config());
    // Only the file name is shown, after an ellipsis, not the full sandbox path.
    QCOMPARE(text(plain.key_hint),
             "✅ 已读到（…tavro_team.key · 指纹 " + old_fp + "）　留空即用这把");
  }

  // Neither an entry, a key file nor a claim code exists here, so each subject action answers with
  // its own reason instead of contacting the service.
  void no_key_anywhere() {
    InstallerWindow w(config());
    QCOMPARE(text(w.key_hint), "❌ 未找到 —— 请粘贴，或放到安装器同目录 tavro_team.key");
    QVERIFY(style(w.key_hint).find("#c0392b") != std::string::npos);
    QCOMPARE(text(w.subject_hint), std::string("（未读到 Key）"));
    QTest::mouseClick(w.detect_button, Qt::LeftButton);
    QCOMPARE(text(w.subject_hint), std::string("（先提供团队 Key，再识别）"));
    QTest::mouseClick(w.picker_button, Qt::LeftButton);
    QCOMPARE(text(w.subject_hint),
             std::string("（先填团队 Key 并点「自动识别」，成员表才有数据）"));
  }

  void join_mode_greys_import_history() {
    InstallerWindow w(config());
    QVERIFY(w.join_buttons[0]->isChecked());
    QVERIFY(w.import_check->isEnabled());
    w.import_check->setChecked(false);
    // The third join button is the local-only scope, whose hint text is checked next.
    w.join_buttons[2]->click();
    QVERIFY(!w.import_check->isEnabled());
    QCOMPARE(text(w.join_hint), "　→ " + installer::CONSENT_HINTS.at("local_only"));
    w.join_buttons[0]->click();
    QVERIFY(w.import_check->isEnabled());
    // Greying the box out and back in must not set or clear it.
    QVERIFY(!w.import_check->isChecked());  // the tick is the user's, untouched
  }

  // Members with labels come before those without; the empty choice is always first; a label
  // holding markup is shown as it is.
  void detection_and_member_picker() {
    // sys-bot has no label, so it is expected in the last group even though it comes first in the
    // service's list.
    Json s = seed();
    s["orgs"]["org-a"]["members"] =
        Json::array({Json{{"user_id", "sys-bot"}, {"status", "approved"}},
                     Json{{"user_id", "alice"}, {"label", "<b>爱丽丝</b>"}, {"status", "approved"}},
                     Json{{"user_id", "bob"}, {"label", "鲍勃"}, {"status", "approved"}}});
    start_service(s);
    // Writing the key file before the window is built lets detection run during construction with
    // this key.
    test::write_file(tavro_home() / keyfile::KEY_FILENAME, KEY + "\n");
    InstallerWindow w(config());
    // Detection ran while the window was built: several members, no default.
    QCOMPARE(text(w.subject_hint),
             std::string("⚠ 有多位使用人 —— 点「从成员表选择」，或留空不声明"));
    QVERIFY(w.subject_entry->text().isEmpty());

    // Choices are built from what detection cached; heading rows carry an empty id, as does the
    // no-subject choice.
    auto choices = installer::picker_choices(w.member_cache());
    std::vector<std::string> shown;
    for (const auto& c : choices) shown.push_back(c.text + "|" + c.id);
    std::vector<std::string> expected = {"── 不声明 ──|",
                                         "不声明使用人（留空）|",
                                         "── 登记的使用人 ──|",
                                         "<b>爱丽丝</b>|alice",
                                         "鲍勃|bob",
                                         "── 其他已登记主体（未设置显示名 · 历史/系统）──|",
                                         "sys-bot|sys-bot"};
    QCOMPARE(shown, expected);

    // An id of "" stands for picking the no-subject row, while std::nullopt would mean the dialog
    // was cancelled.
    struct Pick {
      std::optional<std::string> id;
      std::string entry, hint;
    };
    for (const Pick& p : {Pick{"alice", "alice", "已选：<b>爱丽丝</b>（alice）"},
                          Pick{"sys-bot", "sys-bot", "已选：sys-bot"},
                          Pick{"", "", "已选：不声明使用人（配置里不会写这个键）"}}) {
      // Copied out of the loop variable so the seam's function owns its own value.
      auto seam_pick = p.id;
      installer::DialogSeam seam;
      seam.pick = [seam_pick](const std::vector<installer::PickerChoice>&) { return seam_pick; };
      installer::set_dialog_seam(seam);
      QTest::mouseClick(w.picker_button, Qt::LeftButton);
      QCOMPARE(w.subject_entry->text().toStdString(), p.entry);
      QCOMPARE(text(w.subject_hint), p.hint);
      // Plain text format is why the markup in alice's label is shown as characters rather than
      // rendered bold.
      QCOMPARE(w.subject_hint->textFormat(), Qt::PlainText);
    }

    // A default subject fills the entry with the member's label; a Chinese name is only hinted.
    service_->edit_state([](Json& st) { st["keys"][KEY]["default_subject"] = "alice"; });
    QTest::mouseClick(w.detect_button, Qt::LeftButton);
    QCOMPARE(w.subject_entry->text(), QString("alice"));
    QCOMPARE(text(w.subject_hint), std::string("✅ 已自动识别：<b>爱丽丝</b>（alice）"));
    // A Chinese name in the entry is invalid as an id; the focus moves imitate leaving the field,
    // and check_subject is then called directly to refresh the hint.
    w.subject_entry->setText("张三");
    w.subject_entry->setFocus();
    w.key_entry->setFocus();
    w.check_subject();
    QCOMPARE(text(w.subject_hint),
             std::string("❌ 只能用字母/数字/._- —— 中文名请点「从成员表选择」"));
  }

  // The whole road: a typed key, green end, card, gate and its verification, install state,
  // the follow-up import with the run's key (not the other organisation's key file), and the
  // device name prefilled by the next window.
  void full_run_by_clicking_start() {
    // The file holds the other organisation's key; the run must still use the typed KEY for
    // everything that follows.
    test::write_file(tavro_home() / keyfile::KEY_FILENAME, OTHER_KEY + "\n");
    write_items(home_ / ".workbuddy", 2);
    InstallerWindow w(config());
    w.key_entry->setText(QString::fromStdString(KEY));
    w.device_entry->setText("办公室-台式机");
    // The visibility and label-height checks below need a shown, exposed window.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    run_to_end(w);

    QCOMPARE(w.bar->value(), 100);
    QCOMPARE(text(w.status), std::string("✅ 安装完成！"));
    QVERIFY(style(w.status).find("#1a7f37") != std::string::npos);
    // Either test is accepted, depending on whether the top level is shown when the card is.
    QVERIFY(w.card->isVisible() || !w.card->isHidden());
    QVERIFY(w.card->findChildren<QLabel*>().size() > 5);
    // The card is longer than the screen: the window scrolls, no line is squeezed or cut.
    QTest::qWait(100);  // lets the layout requests the card posted run
    // Each label must be at least as tall as it needs at its current width, or its text would be
    // clipped.
    for (const QLabel* label : w.card->findChildren<QLabel*>()) {
      const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                    : label->sizeHint().height();
      QVERIFY2(label->height() >= needed, qPrintable(label->text()));
    }
    // A green run gets a gate and an import button; the withdraw button exists only after history
    // was shared.
    QVERIFY(w.gate != nullptr);
    QVERIFY(w.import_button != nullptr);
    QVERIFY(w.withdraw_button == nullptr);
    std::string log = log_text(w);
    // The start line lists three software names while the install state below keeps only codex and
    // workbuddy.
    QVERIFY(log.find("开始为这些软件接入记忆：workbuddy、codex、harness") != std::string::npos);
    QVERIFY(log.find("⚠️ 生效自检：有未就绪项（见 ✗）") != std::string::npos);
    QVERIFY(log.find("   ✅ 接入云端（设备已登记）") != std::string::npos);

    Json state = keyfile::read_install_state(tavro_home());
    QCOMPARE(state["key_fp"].get<std::string>(), keyfile::key_fingerprint(KEY));
    QCOMPARE(state["enrolled"].get<bool>(), true);
    QCOMPARE(state["agents"], Json::array({"codex", "workbuddy"}));

    // The snippet choice reaches child processes, not our own environment.
    bool overlaid = false;
    // The last matching entry decides, and it must be exactly "1".
    for (const auto& [name, value] : platform::child_env())
      if (name == "TAVRO_TELEMETRY_PREVIEW") overlaid = value == std::optional<std::string>("1");
    QVERIFY(overlaid);
    QVERIFY(!platform::get_env("TAVRO_TELEMETRY_PREVIEW"));

    QVERIFY(w.report_button != nullptr);
    // The report is opened through the seam as a file URL, and the file it names must exist on
    // disk.
    QTest::mouseClick(w.report_button, Qt::LeftButton);
    QCOMPARE(opened_.size(), std::size_t(1));
    QVERIFY(opened_[0].rfind("file:///", 0) == 0);
    QVERIFY(fs::exists(QUrl(QString::fromStdString(opened_[0])).toLocalFile().toStdString()));

    // The gate result must begin with the fingerprint of the run's key, not of OTHER_KEY from the
    // key file.
    QTest::mouseClick(w.verify_button, Qt::LeftButton);
    QVERIFY(text(w.gate_result)
                .rfind("✅ 配置层已就位：各 Agent 配置里的 Key 指纹均 == " +
                           keyfile::key_fingerprint(KEY),
                       0) == 0);

    // Clearing first leaves only the import's requests to be counted.
    service_->clear_requests();
    QTest::mouseClick(w.import_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(InstallerWindow::running_tasks() == 0, 60000);
    QTRY_VERIFY(log_text(w).find("  ↻ 重试结果：") != std::string::npos);
    auto uploads = requests_to("/v1/ingest/batch");
    QVERIFY(!uploads.empty());
    // Every upload uses the run's key even though the key file on disk still holds OTHER_KEY.
    for (const auto& r : uploads) QCOMPARE(r.headers.at("x-api-key"), KEY);
    QCOMPARE(text(w.status), std::string("✅ 核心记忆文件已导入（2 条）"));

    // The next start, with the key now stored on the machine, shows the name the service holds.
    test::write_file(tavro_home() / keyfile::KEY_FILENAME, KEY + "\n");
    InstallerWindow next(config());
    // The lookup finishes after construction, so the entry is polled for up to 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(next.device_entry->text(), QString("办公室-台式机"), 20000);
    QCOMPARE(text(next.device_hint),
             std::string(
                 "已从服务端读到当前设备名「办公室-台式机」——可直接改，安装时会以这里填的为准。"));
  }

  void enrolment_refused() {
    // The seed refuses enrolment for KEY, so the run finishes its local work but stops at 96
    // rather than 100.
    start_service(seed("refuse"));
    InstallerWindow w(config());
    w.key_entry->setText(QString::fromStdString(KEY));
    run_to_end(w);
    QCOMPARE(w.bar->value(), 96);
    QCOMPARE(text(w.status),
             std::string(
                 "⚠️ 装机完成，但设备登记失败（HTTP 403）——见下方日志"));
    QVERIFY(style(w.status).find("#b54708") != std::string::npos);
    // No gate and no install state file follow a refused enrolment, though importing is still
    // offered.
    QVERIFY(w.gate == nullptr);
    QVERIFY(w.import_button != nullptr);
    QVERIFY(!fs::exists(tavro_home() / keyfile::INSTALL_STATE_FILENAME));
    QVERIFY(log_text(w).find("⚠️ 设备登记失败（HTTP 403）：") != std::string::npos);
  }

  // An error stops the run: the bar stays at the last stage shown, red status, close enabled.
  void failed_run() {
    // The invalid subject stops the run part way, before any enrolment.
    InstallerWindow w(config());
    w.key_entry->setText(QString::fromStdString(KEY));
    w.subject_entry->setText("张三");
    run_to_end(w);
    // The bar holds the value of the last stage reached, strictly between 0 and 96.
    QCOMPARE(w.bar->value(), w.pct());
    QVERIFY(w.pct() > 0 && w.pct() < 96);
    QCOMPARE(text(w.status), std::string("❌ 安装失败（原因见下方日志）"));
    QVERIFY(style(w.status).find("#c0392b") != std::string::npos);
    // The start button stays disabled after a failure; only close is enabled.
    QVERIFY(!w.start_button->isEnabled());
    QVERIFY(log_text(w).find("\n错误：") != std::string::npos);
    QVERIFY(w.import_button == nullptr);
    QVERIFY(w.card->isHidden());
  }

  void local_only_run() {
    // No key is entered: local-only needs none and must send no enrolment request.
    InstallerWindow w(config());
    w.set_join_scope("local_only");
    run_to_end(w);
    QCOMPARE(w.bar->value(), 100);
    QCOMPARE(text(w.status), std::string("✅ 仅本机安装完成（未连接云端）"));
    QVERIFY(w.gate != nullptr);
    QVERIFY(requests_to("/v1/instance/enroll").empty());
  }

  void share_declined_sends_nothing() {
    // Three items make the share question count them; init's seam answers no.
    write_items(home_ / ".workbuddy", 3);
    InstallerWindow w(config());
    w.key_entry->setText(QString::fromStdString(KEY));
    w.set_join_scope("join_with_history");
    run_to_end(w);
    // Exactly one question is asked, and after the no no batch is uploaded and no withdraw button
    // appears.
    QCOMPARE(questions_.size(), std::size_t(1));
    QCOMPARE(questions_[0].first, std::string("上交历史记忆 · 最后确认"));
    QVERIFY(questions_[0].second.find("· WorkBuddy：3 条（memory×3）") != std::string::npos);
    QVERIFY(requests_to("/v1/ingest/batch").empty());
    QVERIFY(w.withdraw_button == nullptr);
  }

  // Yes shares; while the worker waits for the answer, tasks posted from other threads still
  // run. The withdraw button then takes the batch back with the run's key.
  void share_accepted_and_withdrawn() {
    write_items(home_ / ".workbuddy", 3);
    // OTHER_KEY in the key file checks that the withdraw uses the run's key.
    test::write_file(tavro_home() / keyfile::KEY_FILENAME, OTHER_KEY + "\n");
    InstallerWindow w(config());
    w.key_entry->setText(QString::fromStdString(KEY));
    w.set_join_scope("join_with_history");
    bool other_thread_task_ran = false;
    installer::DialogSeam seam;
    bool posted = false;
    seam.question = [&](const std::string&, const std::string&) -> bool {
      // post is called from a separate thread while the worker waits for this answer, and its
      // return value is kept.
      std::thread other([&] { posted = w.post([&] { other_thread_task_ran = true; }); });
      other.join();
      // The worker is blocked on this answer; the interface thread keeps serving its queue.
      return QTest::qWaitFor([&] { return other_thread_task_ran; }, 5000) || true;
    };
    // This replaces init's seam, so the warning recorder is installed again; open_url is not set
    // here.
    seam.warning = [this](const std::string& t, const std::string& x) {
      warnings_.emplace_back(t, x);
    };
    installer::set_dialog_seam(seam);
    run_to_end(w);
    QVERIFY(posted);
    QVERIFY(other_thread_task_ran);
    // A yes shares the three items in a single batch request.
    QCOMPARE(requests_to("/v1/ingest/batch").size(), std::size_t(1));
    QVERIFY(w.withdraw_button != nullptr);

    QTest::mouseClick(w.withdraw_button, Qt::LeftButton);
    // The rollback goes out in the background, so the test polls for its request and then for the
    // task count.
    QTRY_VERIFY_WITH_TIMEOUT(!requests_to("/v1/import/rollback").empty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(InstallerWindow::running_tasks() == 0, 20000);
    QCOMPARE(requests_to("/v1/import/rollback")[0].headers.at("x-api-key"), KEY);
    QVERIFY(log_text(w).find("撤回失败") == std::string::npos);
  }

  // Closing the window drops what was posted to it; posting afterwards is refused.
  void tasks_for_a_closed_window_are_dropped() {
    auto w = std::make_unique<InstallerWindow>(config());
    auto ran = std::make_shared<bool>(false);
    // post accepts the task while the window is alive, but it runs only once the event loop turns.
    QVERIFY(w->post([ran] { *ran = true; }));
    // The Poster is created before the window is destroyed and keeps its raw pointer.
    auto poster = std::make_shared<installer::Poster>(w.get());
    w.reset();
    // Turning the event loop after the window is gone must not run the task queued earlier.
    QCoreApplication::processEvents();
    QVERIFY(!*ran);
    // After detach the Poster refuses new tasks and returns false.
    poster->detach();
    QVERIFY(!poster->post([ran] { *ran = true; }));
  }
};

// Creates the QApplication the widgets need and runs every private slot with init and cleanup
// around each.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
