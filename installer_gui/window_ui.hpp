#pragma once
// The installer window: options, the install run on a worker thread, its progress and log, the
// result card and the follow-up actions. Only the window module and its tests include this.
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "installer_gui/install.hpp"
#include "platform/json.hpp"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QRadioButton;

namespace tavro::installer {

using platform::Json;

inline constexpr double FONT_SCALE_SMALL = 2.0;
inline constexpr double FONT_SCALE_LARGE = 1.5;
inline constexpr int FONT_SMALL_MAX_PT = 9;

// Nominal point size -> size used (round half up, at least 1).
int _fs(double pt);
// Data files delivered with the installer.
std::filesystem::path _resource_dir();
// Opens the window and runs the event loop until it is closed; returns 0.
int build_ui();

// One entry of the member picker, top to bottom: a section line or a choice.
struct PickerChoice {
  bool section = false;
  std::string text;  // section line, or the choice's button text
  std::string note;  // side note of a choice
  std::string id;    // subject id a choice sets ("" = not declared)
};
std::vector<PickerChoice> picker_choices(const Json& members);

// Modal dialogs and the desktop's URL handler, answered in advance by tests. An empty member
// shows the real thing.
struct DialogSeam {
  std::function<bool(const std::string& title, const std::string& text)> question;
  std::function<void(const std::string& title, const std::string& text)> warning;
  // The chosen id, or nullopt for "取消".
  std::function<std::optional<std::string>(const std::vector<PickerChoice>&)> pick;
  std::function<void(const std::string& url)> open_url;
};
void set_dialog_seam(DialogSeam seam);

// What the run may do beyond the window's fixed choices; the window itself uses the defaults.
struct WindowConfig {
  bool with_packages = true;
  std::optional<std::string> py;
  bool enable_autoupdate = true;
  double health_timeout_s = 5.0;
};

// Queues tasks onto the interface thread from any thread. Once the window is gone, posting
// does nothing, and tasks still queued for it are dropped by the toolkit.
class Poster {
 public:
  explicit Poster(QObject* context) : context_(context) {}
  bool post(std::function<void()> task);
  void detach();

 private:
  std::mutex mutex_;
  QObject* context_;
};

class InstallerWindow : public QWidget {
 public:
  explicit InstallerWindow(WindowConfig config = {});
  ~InstallerWindow() override;

  // Posts a task to the interface thread (any thread).
  bool post(std::function<void()> task) { return poster_->post(std::move(task)); }
  // Background tasks (the run, the prefill, withdraw and import clicks) still running.
  static int running_tasks();

  // The window's pieces, for the window's own code and its tests.
  QLineEdit* key_entry = nullptr;
  QLabel* key_hint = nullptr;
  QLineEdit* subject_entry = nullptr;
  QLabel* subject_hint = nullptr;
  QPushButton* detect_button = nullptr;
  QPushButton* picker_button = nullptr;
  QLineEdit* note_entry = nullptr;
  QLineEdit* device_entry = nullptr;
  QLabel* device_hint = nullptr;
  QProgressBar* bar = nullptr;
  QLabel* status = nullptr;
  QPlainTextEdit* log_box = nullptr;
  std::vector<QRadioButton*> join_buttons;
  QLabel* join_hint = nullptr;
  QCheckBox* import_check = nullptr;
  QCheckBox* snippet_check = nullptr;
  std::vector<QCheckBox*> agent_checks;
  QGroupBox* card = nullptr;
  QVBoxLayout* card_layout = nullptr;
  QGroupBox* gate = nullptr;
  QLabel* gate_result = nullptr;
  QPushButton* start_button = nullptr;
  QPushButton* close_button = nullptr;
  QPushButton* withdraw_button = nullptr;
  QPushButton* import_button = nullptr;
  QPushButton* recheck_button = nullptr;
  QPushButton* report_button = nullptr;
  QPushButton* verify_button = nullptr;

  // Buttons and checks, as the user would use them.
  void start();
  void detect_subject_ui();
  void pick_member();
  void check_subject();
  void recheck();
  void verify_config();
  void withdraw_batch(const std::string& source_id);
  void import_core();
  void set_join_scope(const std::string& scope);

  bool installing() const { return installing_; }
  int pct() const { return pct_; }
  const Json& member_cache() const { return member_cache_; }
  // The run's result, once the worker has handed it over (interface thread).
  const Json& last_result() const { return result_; }
  // Sets the status line with the given colour.
  void set_status(const std::string& text, const std::string& colour);
  void append_log(const std::string& line);

 private:
  friend struct WindowRun;
  void build();
  void update_key_hint();
  void update_join_hint();
  void start_prefill();
  void show_card(const Json& card);
  void add_card_button(QPushButton* button);
  void show_gate();
  void finish(int bar_value, const std::string& text, const std::string& colour);
  std::string typed_key() const;
  std::string key_for_detection() const;
  std::string join_scope() const;
  void spawn(std::function<void()> body);

  WindowConfig config_;
  std::shared_ptr<Poster> poster_;
  Targets targets_;
  std::vector<AgentSpec> agents_;
  std::string found_key_, found_source_, old_fp_, claim_code_;
  bool installing_ = false;
  int pct_ = 0;
  Json member_cache_ = Json::array();
  Json result_ = Json::object();
  // What the run used, for the follow-up actions: the key and instance header, and the ticks.
  std::string run_key_, run_instance_header_;
  std::vector<std::string> run_agents_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QWidget* log_anchor_ = nullptr;
};

}  // namespace tavro::installer
