// Drives the real window on a real display (scripts/screenshots starts it under Xvfb) into a few
// states and saves a PNG of each, for a person to look at: fresh, after a successful run, after
// a failed run, and the share question as it is shown.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QtTest/QtTest>
#include <cstdio>
#include <filesystem>
#include <string>

#include "installer_gui/service_client.hpp"
#include "installer_gui/window_ui.hpp"
#include "platform/json.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "tavro_keyfile/keyfile.hpp"
#include "tests/support/stand_in_adapters.hpp"
#include "tests/support/support.hpp"
#include "tools/memory_service/service.hpp"

using namespace tavro;
using installer::InstallerWindow;
using platform::Json;
namespace fs = std::filesystem;

namespace {

// The key is both seeded into the memory service and written to the home's key file, so the window
// finds it and the service accepts it.
const std::string KEY = "tk-screens-0123456789abcdef";

// The output folder is made absolute in main before any picture is saved; save and the
// share-question timer both write into it.
fs::path g_out;

// The whole content of the window, scrolled part included.
void save(InstallerWindow& w, const std::string& name) {
  // Pending layout and paint work gets time to finish before the grab, so the picture shows the
  // settled window.
  QCoreApplication::processEvents();
  QTest::qWait(300);
  // The grab takes the scroll area's content widget rather than the window, so the part scrolled
  // out of view is in the picture too.
  QWidget* content = w.findChild<QScrollArea*>()->widget();
  content->grab().save(QString::fromStdString((g_out / name).string()));
  // Each saved path goes to standard output, one per line.
  std::printf("%s\n", (g_out / name).string().c_str());
}

installer::WindowConfig config() {
  installer::WindowConfig c;
  c.py = "/usr/bin/python3";
  c.with_packages = false;
  // Packages are left out and the health check gets two seconds, which keeps each run short.
  c.health_timeout_s = 2.0;
  return c;
}

void run(InstallerWindow& w) {
  QTest::mouseClick(w.start_button, Qt::LeftButton);
  // Waits up to 120 s for the close button to become enabled, then up to 60 s for the window's
  // tasks to drain; the second wait is skipped if the first times out. A timeout only prints a
  // warning, so the picture after it is still taken.
  if (!QTest::qWaitFor([&] { return w.close_button->isEnabled(); }, 120000) ||
      !QTest::qWaitFor([] { return InstallerWindow::running_tasks() == 0; }, 60000))
    std::fprintf(stderr, "window_screenshots: the run did not end in time\n");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_screenshots OUT_DIR\n");
    return 2;
  }
  g_out = fs::absolute(argv[1]);
  fs::create_directories(g_out);
  test::TempDir dir("tavro-screens");
  fs::path home = dir.path / "home";
  fs::create_directories(home / ".workbuddy");
  // HOME points at the temp home and TAVRO_HOME is cleared, so the Tavro home falls back to
  // home/.tavro, where the key file and adapters are written below.
  platform::set_env("HOME", home.string());
  platform::unset_env("TAVRO_HOME");
  platform::set_resource_dir(dir.path / "data");

  // Seeds one key that belongs to org-a, whose approved members are alice and bob; the subjects
  // typed below are chosen against this list.
  Json seed = Json::object();
  seed["keys"][KEY] = Json{{"org", "org-a"}};
  seed["orgs"]["org-a"] =
      Json{{"display", "研发部"},
           {"members",
            Json::array({Json{{"user_id", "alice"}, {"label", "爱丽丝"}, {"status", "approved"}},
                         Json{{"user_id", "bob"}, {"label", "鲍勃"}, {"status", "approved"}}})}};
  memsvc::MemoryService service(seed);
  service.start();
  // The variable is set from the started service's address, then reloaded so the installer uses
  // it.
  platform::set_env("TAVRO_BASE_URL", service.base_url());
  installer::reload_base_url();
  test::write_file(home / ".tavro" / keyfile::KEY_FILENAME, KEY + "\n");
  test::write_file(home / ".workbuddy" / "items.jsonl",
                   "{\"text\": \"周报模板放在共享盘\", \"kind\": \"memory\"}\n"
                   "{\"text\": \"构建前先跑 scripts/setup\", \"kind\": \"rule\"}\n");
  test::write_stand_in_adapters(home / ".tavro", {"workbuddy"});

  {
    InstallerWindow w(config());
    w.show();
    save(w, "1-fresh.png");
  }
  {
    InstallerWindow w(config());
    w.show();
    // alice is a seeded, approved member, which gives the successful run.
    w.subject_entry->setText("alice");
    run(w);
    save(w, "2-installed.png");
  }
  {
    InstallerWindow w(config());
    w.show();
    // This subject is not among the seeded members, which gives the failed run.
    w.subject_entry->setText("张三");
    run(w);
    save(w, "3-failed.png");
  }
  {
    InstallerWindow w(config());
    w.show();
    // Choosing the history-sharing scope makes the run ask the share question.
    w.set_join_scope("join_with_history");
    // The real question box: photographed while it is open, then answered "yes".
    QTimer timer;
    bool shot = false;
    // Polls for a modal message box; shot makes sure it is photographed and answered only once.
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || shot) return;
      shot = true;
      QTest::qWait(300);
      QScreen* screen = QGuiApplication::primaryScreen();
      // grabWindow(0) takes the whole screen, because the box is its own top-level window and not
      // part of the scroll area content.
      screen->grabWindow(0).save(QString::fromStdString((g_out / "4-share-question.png").string()));
      std::printf("%s\n", (g_out / "4-share-question.png").string().c_str());
      // Answering yes lets the run go on to the shared state that the next picture shows.
      box->button(QMessageBox::Yes)->click();
    });
    // The timer is started before run, whose waits keep the event loop turning, so it fires while
    // the box is open.
    timer.start(200);
    run(w);
    save(w, "5-shared.png");
  }
  service.stop();
  return 0;
}
