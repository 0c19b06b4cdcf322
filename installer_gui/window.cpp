// The installer window: its widgets, the key and subject helpers, the member picker and the
// device-name prefill. The run and what follows it are in window_run.cpp.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSysInfo>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <thread>

#include "installer_gui/entry.hpp"
#include "installer_gui/identity.hpp"
#include "installer_gui/window_common.hpp"
#include "installer_gui/window_ui.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/text_file.hpp"
#include "platform/utf8.hpp"
#include "tavro_keyfile/keyfile.hpp"

namespace tavro::installer {

namespace {
// Test hooks for the dialogs: while a member is set, ask_question, show_warning, open_url and
// pick_member return its answer and show no real dialog. set_dialog_seam replaces it, and
// dialog_seam reads it.
DialogSeam g_seam;
// Counts the threads started by spawn whose body has not yet returned. The module entry reads it
// through running_tasks after the event loop ends.
std::atomic<int> g_running_tasks{0};


// Subject check runs when the entry loses focus.
class FocusOutFilter : public QObject {
 public:
  FocusOutFilter(QObject* parent, std::function<void()> on_out)
      : QObject(parent), on_out_(std::move(on_out)) {}
  // Runs the callback on every FocusOut and then defers to the base filter, so the event is never
  // swallowed and the entry still handles focus loss as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusOut) on_out_();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> on_out_;
};

// Zero margins keep each row's widgets flush with the window's single-widget rows.
QHBoxLayout* row_layout() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  return row;
}

// Width of an entry that holds about `chars` characters of its font.
void set_entry_chars(QLineEdit* entry, int chars) {
  // The width of a '0' in the entry's font times the count, plus 12 pixels for frame and padding.
  // For example, an 8-pixel '0' and 30 chars give 252 pixels.
  entry->setFixedWidth(entry->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars + 12);
}

// Returns the trimmed label of the first object whose user_id equals id. Later duplicates are
// ignored. Returns an empty string when members is not an array, nothing matches, or the match has
// no label. Callers fall back to showing the bare id in that case.
std::string first_label_of(const Json& members, const std::string& id) {
  if (!members.is_array()) return "";
  for (const auto& m : members) {
    if (!m.is_object()) continue;
    if (platform::get_string(m, "user_id").value_or("") != id) continue;
    return platform::trim(platform::get_string(m, "label").value_or(""));
  }
  return "";
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers of the window's source units

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The pixel size comes from _fs, so the font ignores the screen's DPI setting and all text scales
// through one rule.
QFont ui_font(double pt, bool bold) {
  QFont f;
  f.setFamilies(
      {"Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei", "Noto Sans", "DejaVu Sans"});
  // One pixel per point: the nominal size after scaling is the size in pixels.
  f.setPixelSize(_fs(pt));
  f.setBold(bold);
  return f;
}

// The style hint lets Qt fall back to some fixed-width face when none of the listed families is
// installed.
QFont mono_font(double pt, bool bold) {
  QFont f;
  f.setFamilies({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono CJK SC",
                 "WenQuanYi Micro Hei Mono", "Monospace"});
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(_fs(pt));
  f.setBold(bold);
  return f;
}

QLabel* plain_label(const std::string& text, double pt, const std::string& colour, bool bold) {
  auto* label = new QLabel;
  // Outside text (service notes, member labels, device names) must never be read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(qs(text));
  label->setFont(ui_font(pt, bold));
  // With no colour the label keeps the style it inherits.
  if (!colour.empty()) label->setStyleSheet(qs("color: " + colour + ";"));
  return label;
}

// An empty colour clears the style sheet, so a colour set by an earlier call does not linger on
// the new text.
void set_label(QLabel* label, const std::string& text, const std::string& colour) {
  label->setText(qs(text));
  label->setStyleSheet(colour.empty() ? QString() : qs("color: " + colour + ";"));
}

const DialogSeam& dialog_seam() { return g_seam; }

// Returns true only for Yes. Closing the box or pressing Enter yields No, because No is the
// default button.
bool ask_question(QWidget* owner, const std::string& title, const std::string& text) {
  if (g_seam.question) return g_seam.question(title, text);
  QMessageBox box(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Yes | QMessageBox::No,
                  owner);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  // Qt ships its button texts in English unless translations are installed.
  box.button(QMessageBox::Yes)->setText("是");
  box.button(QMessageBox::No)->setText("否");
  return box.exec() == QMessageBox::Yes;
}

void show_warning(QWidget* owner, const std::string& title, const std::string& text) {
  // The seam's result is returned as a void expression, which skips the real box entirely.
  if (g_seam.warning) return g_seam.warning(title, text);
  QMessageBox box(QMessageBox::Warning, qs(title), qs(text), QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  box.button(QMessageBox::Ok)->setText("确定");
  box.exec();
}

void open_url(const std::string& url) {
  if (g_seam.open_url) return g_seam.open_url(url);
  QDesktopServices::openUrl(QUrl(qs(url)));
}

// Replaces every hook at once. Members left empty make their calls use the real dialogs again.
void set_dialog_seam(DialogSeam seam) { g_seam = std::move(seam); }

// Picks the small or large scale by the point size, then rounds half up and never goes below 1
// pixel. For example, a scaled product of 12.5 becomes 13, 12.49 becomes 12, and 0.3 becomes 1.
int _fs(double pt) {
  double scale = pt <= FONT_SMALL_MAX_PT ? FONT_SCALE_SMALL : FONT_SCALE_LARGE;
  int size = static_cast<int>(std::floor(pt * scale + 0.5));
  return size < 1 ? 1 : size;
}

std::filesystem::path _resource_dir() { return platform::resource_dir(); }

// ---------------------------------------------------------------------------------------------
// Posting and background tasks

bool Poster::post(std::function<void()> task) {
  // The lock spans both the check and the queuing, so detach cannot clear context_ between them.
  // After detach every task is refused and post returns false.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!context_) return false;
  // The queued connection runs the task later on the thread that owns context_, which is the
  // window's thread. Background threads therefore never touch widgets directly.
  QMetaObject::invokeMethod(
      context_,
      [task = std::move(task)] {
        try {
          task();
        } catch (...) {
          // A failing update must not take the event loop down.
        }
      },
      Qt::QueuedConnection);
  return true;
}

// Called from the window's destructor, so background threads that finish later post nothing to a
// destroyed window.
void Poster::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = nullptr;
}

int InstallerWindow::running_tasks() { return g_running_tasks.load(); }

// The count rises before the thread exists, so running_tasks never misses a task that is starting.
// If creating the thread throws, the count is restored and the exception passes on. Exceptions
// from body are swallowed inside the thread, and the count drops only after body returns.
void InstallerWindow::spawn(std::function<void()> body) {
  ++g_running_tasks;
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
      }
      --g_running_tasks;
    }).detach();
  } catch (...) {
    --g_running_tasks;
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// The member picker

std::vector<PickerChoice> picker_choices(const Json& members) {
  std::vector<PickerChoice> out;
  out.push_back({true, "── 不声明 ──", "", ""});
  out.push_back({false, "不声明使用人（留空）", "不写这个键 · 行为与老版本一致", ""});
  std::vector<PickerChoice> named, unnamed;
  if (members.is_array()) {
    for (const auto& m : members) {
      if (!m.is_object()) continue;
      std::string id = platform::get_string(m, "user_id").value_or("");
      std::string label = platform::trim(platform::get_string(m, "label").value_or(""));
      // A label that is blank after trimming counts as unnamed, so the id itself becomes the shown
      // text.
      if (!label.empty())
        named.push_back({false, label, id, id});
      else
        unnamed.push_back({false, id, "建议在管理后台给它设置中文显示名", id});
    }
  }
  if (!named.empty()) {
    out.push_back({true, "── 登记的使用人 ──", "", ""});
    out.insert(out.end(), named.begin(), named.end());
  }
  if (!unnamed.empty()) {
    out.push_back({true, "── 其他已登记主体（未设置显示名 · 历史/系统）──", "", ""});
    out.insert(out.end(), unnamed.begin(), unnamed.end());
  }
  return out;
}

namespace {
// Returns the id of the clicked row, or nullopt when the dialog is cancelled or closed. The
// lambdas capture dialog and chosen by reference, which holds because exec blocks until the dialog
// ends inside this scope.
std::optional<std::string> run_picker_dialog(QWidget* owner,
                                             const std::vector<PickerChoice>& choices) {
  QDialog dialog(owner);
  dialog.setWindowTitle("选择使用人（谁在用这台电脑）");
  dialog.setModal(true);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(
      plain_label("使用人 ＝ 谁（人）在用这台电脑。与 Agent、设备名称相互独立：\n"
                  "一台设备可以换人用，一个人也可以在多台设备上。",
                  9, "#555"));
  std::optional<std::string> chosen;
  for (const auto& c : choices) {
    // Section entries render as grey text, not buttons, so they cannot be chosen.
    if (c.section) {
      layout->addWidget(plain_label(c.text, 8, "#999"));
      continue;
    }
    auto* box = new QFrame;
    box->setFrameStyle(QFrame::Box | QFrame::Sunken);
    auto* row = new QHBoxLayout(box);
    auto* button = new QPushButton(qs(c.text));
    button->setFlat(true);
    button->setFont(ui_font(10));
    row->addWidget(button);
    row->addWidget(plain_label(c.note, 8, "#888"));
    row->addStretch(1);
    // Each button keeps its own copy of its id.
    std::string id = c.id;
    QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &chosen, id] {
      chosen = id;
      dialog.accept();
    });
    layout->addWidget(box);
  }
  auto* cancel = new QPushButton("取消");
  cancel->setFont(ui_font(10));
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  layout->addWidget(cancel);
  // The dialog's size follows its content.
  layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  dialog.exec();
  return chosen;
}
}  // namespace

void InstallerWindow::pick_member() {
  // member_cache_ is filled only by detect_subject_ui, so the picker needs a detection first.
  if (member_cache_.empty()) {
    set_label(subject_hint, "（先填团队 Key 并点「自动识别」，成员表才有数据）", ORANGE);
    return;
  }
  auto choices = picker_choices(member_cache_);
  std::optional<std::string> chosen =
      g_seam.pick ? g_seam.pick(choices) : run_picker_dialog(this, choices);
  // A cancelled picker leaves the entry and the hint unchanged.
  if (!chosen) return;
  subject_entry->setText(qs(*chosen));
  // The empty id is the "not declared" choice, and it has just cleared the entry.
  if (chosen->empty()) {
    set_label(subject_hint, "已选：不声明使用人（配置里不会写这个键）", GREEN);
    return;
  }
  std::string label = first_label_of(member_cache_, *chosen);
  set_label(subject_hint,
            label.empty() ? "已选：" + *chosen : "已选：" + label + "（" + *chosen + "）", GREEN);
}

// ---------------------------------------------------------------------------------------------
// Key hint, subject detection and check

std::string InstallerWindow::typed_key() const {
  return platform::trim(key_entry->text().toStdString());
}

// A typed key always wins over the key found on disk.
std::string InstallerWindow::key_for_detection() const {
  std::string typed = typed_key();
  return typed.empty() ? found_key_ : typed;
}

// The hint shows the first case that applies: a typed key, then a claim code, then a found key,
// then none.
void InstallerWindow::update_key_hint() {
  std::string typed = typed_key();
  if (!typed.empty()) {
    set_label(
        key_hint,
        "✅ 已手动输入（指纹 " + keyfile::key_fingerprint(typed) + "）—— 将用这把 Key，不再走兑换码",
        GREEN);
  } else if (!claim_code_.empty()) {
    std::string text = "✅ 已识别兑换码（" + claim_code_ + "），点击安装时将自动获取本设备 Key";
    if (!found_key_.empty()) text += "；也可留空复用本机旧 Key（指纹 " + old_fp_ + "）";
    set_label(key_hint, text, GREEN);
  } else if (!found_key_.empty()) {
    std::string source = found_source_;
    // Sources read from a file show only the file name. For example, "file:/home/u/a/key.txt"
    // becomes "…key.txt".
    if (source.rfind("file:", 0) == 0)
      source = "…" + std::filesystem::path(source.substr(5)).filename().string();
    set_label(key_hint, "✅ 已读到（" + source + " · 指纹 " + old_fp_ + "）　留空即用这把", GREEN);
  } else {
    set_label(key_hint, "❌ 未找到 —— 请粘贴，或放到安装器同目录 " + keyfile::KEY_FILENAME, RED);
  }
}

void InstallerWindow::detect_subject_ui() {
  std::string key = key_for_detection();
  if (key.empty()) {
    set_label(subject_hint, "（先提供团队 Key，再识别）", RED);
    return;
  }
  set_label(subject_hint, "识别中…", "#666");
  // detect_subject runs on the GUI thread and blocks it. Repainting and processing events first
  // makes the "in progress" text visible, and excluding user input keeps clicks from being handled
  // mid-call.
  subject_hint->repaint();
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  Json r = detect_subject(key);
  // A reply without a members array resets the cache to empty, so pick_member then asks for a
  // detection again.
  member_cache_ = r.contains("members") && r["members"].is_array() ? r["members"] : Json::array();
  std::string subject = platform::get_string(r, "subject").value_or("");
  if (!subject.empty()) {
    subject_entry->setText(qs(subject));
    std::string label = first_label_of(member_cache_, subject);
    set_label(subject_hint,
              label.empty() ? "✅ 已自动识别：" + subject + "（云端唯一使用人，不用选）"
                            : "✅ 已自动识别：" + label + "（" + subject + "）",
              GREEN);
  } else if (!member_cache_.empty()) {
    set_label(subject_hint, "⚠ 有多位使用人 —— 点「从成员表选择」，或留空不声明", ORANGE);
  } else if (platform::get_int(r, "http").value_or(0) == 200) {
    set_label(subject_hint, "⚠ 本组织还没有登记使用人 —— 可留空，或去管理后台「成员审批」加",
              ORANGE);
  } else {
    set_label(subject_hint, "⚠ " + platform::get_string(r, "note").value_or(""), ORANGE);
  }
}

void InstallerWindow::check_subject() {
  // The rule allows 2 to 64 ASCII letters, digits, '.', '_' or '-'. For example, "ab" passes,
  // while "a" and Chinese names fail. A valid or empty value leaves the current hint in place.
  static const QRegularExpression valid("^[A-Za-z0-9._-]{2,64}$");
  QString value = subject_entry->text().trimmed();
  if (!value.isEmpty() && !valid.match(value).hasMatch())
    set_label(subject_hint, "❌ 只能用字母/数字/._- —— 中文名请点「从成员表选择」", RED);
}

// ---------------------------------------------------------------------------------------------
// Join mode

std::string InstallerWindow::join_scope() const {
  // Button i stands for JOIN_SCOPES[i], because build adds the radios in that order. With none
  // checked the default scope is returned.
  for (std::size_t i = 0; i < join_buttons.size(); ++i)
    if (join_buttons[i]->isChecked()) return JOIN_SCOPES[i];
  return DEFAULT_JOIN_SCOPE;
}

// Checks every button whose scope matches; the exclusive button group unchecks the rest. An
// unknown scope changes nothing, but the hint is still refreshed.
void InstallerWindow::set_join_scope(const std::string& scope) {
  for (std::size_t i = 0; i < join_buttons.size(); ++i)
    if (JOIN_SCOPES[i] == scope) join_buttons[i]->setChecked(true);
  update_join_hint();
}

void InstallerWindow::update_join_hint() {
  std::string scope = join_scope();
  auto it = CONSENT_HINTS.find(scope);
  join_hint->setText(qs("　→ " + (it == CONSENT_HINTS.end() ? std::string() : it->second)));
  // Importing history is disabled only for the "local_only" scope.
  import_check->setEnabled(scope != "local_only");
}

// ---------------------------------------------------------------------------------------------
// Device-name prefill

void InstallerWindow::start_prefill() {
  // Nothing is looked up without a key, and the host-name default then stays.
  std::string key = key_for_detection();
  if (key.empty()) return;
  std::filesystem::path instance_file = targets_.instance_file();
  auto poster = poster_;
  // The thread captures copies of the key, the path and the shared poster, not window members.
  // Only the posted callback touches widgets, and it runs on the window's thread.
  spawn([this, poster, key, instance_file] {
    const Json doc = platform::read_json_object(instance_file);
    std::string secret = platform::trim(platform::get_string(doc, "secret").value_or(""));
    std::string id = platform::trim(platform::get_string(doc, "local_instance_id").value_or(""));
    // Any missing piece ends the task quietly: no secret or instance id, an unbound instance, or
    // an empty name.
    if (secret.empty() || id.empty()) return;
    Json who = whoami_instance(key, id + ":" + secret);
    if (platform::get_bool(who, "bound") != true) return;
    std::string name = platform::trim(platform::get_string(who, "display_name").value_or(""));
    if (name.empty()) return;
    // The posted text replaces whatever the entry holds when it runs, including anything typed
    // meanwhile.
    poster->post([this, name] {
      device_entry->setText(qs(name));
      set_label(device_hint,
                "已从服务端读到当前设备名「" + name + "」——可直接改，安装时会以这里填的为准。",
                "#2a7a4a");
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Building the window

InstallerWindow::InstallerWindow(WindowConfig config)
    : config_(std::move(config)), poster_(std::make_shared<Poster>(this)) {
  // targets_ and agents_ must be set before build, since build lists agents_ and start_prefill
  // reads targets_. The poster already exists for the same reason.
  targets_ = make_targets();
  agents_ = detect_agents(targets_);
  auto [key, source] = keyfile::load_team_key();
  found_key_ = key;
  found_source_ = source;
  old_fp_ = key.empty() ? "" : keyfile::key_fingerprint(key);
  // The claim code is taken from this program's own file name.
  claim_code_ = keyfile::code_from_filename(program_path());
  build();
}

InstallerWindow::~InstallerWindow() { poster_->detach(); }

void InstallerWindow::build() {
  setWindowTitle("Tavro 安装向导");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Everything sits in a scroll area, so content taller than the window's capped height can still
  // be reached.
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll_);
  content_ = new QWidget;
  scroll_->setWidget(content_);
  layout_ = new QVBoxLayout(content_);
  layout_->setContentsMargins(18, 12, 18, 12);
  auto* L = layout_;

  auto centred = [L](QLabel* label) {
    label->setAlignment(Qt::AlignHCenter);
    L->addWidget(label);
  };
  centred(plain_label("澜记 Tavro · 记忆能力安装", 17, "", true));
  centred(plain_label("为这台电脑上的 Agent 接入长期记忆 · 双击即装，无需命令行", 10, "#666"));
  centred(plain_label(
      "［安装器版本 " + self_fingerprint() + "］　若与出包页显示的版本不一致，说明你双击的是旧文件",
      9, "#999"));

  auto* agents_box = new QGroupBox(" 检测到的 Agent（默认全选，可取消） ");
  agents_box->setFont(ui_font(10));
  auto* agents_layout = new QVBoxLayout(agents_box);
  // agent_checks is filled in the same order as agents_, so a checkbox's index matches its
  // agent's.
  for (const auto& a : agents_) {
    auto* check = new QCheckBox(qs(a.name));
    check->setFont(ui_font(10));
    check->setChecked(true);
    agent_checks.push_back(check);
    agents_layout->addWidget(check);
    auto* line = plain_label(
        "    " + std::string(a.present ? "✅ " : "·  ") + a.evidence + "　→ " + a.note, 9, "#777");
    line->setWordWrap(true);
    line->setMaximumWidth(1000);
    agents_layout->addWidget(line);
  }
  L->addWidget(agents_box);

  snippet_check = new QCheckBox("在本地报告里显示记忆片段（仅存本机，便于看懂「它记住了什么」）");
  snippet_check->setFont(ui_font(9));
  snippet_check->setChecked(true);
  L->addWidget(snippet_check);

  // Key row
  auto* key_row = row_layout();
  key_row->addWidget(plain_label("团队 Key：", 10));
  key_entry = new QLineEdit;
  key_entry->setFont(mono_font(10));
  key_entry->setEchoMode(QLineEdit::Password);
  key_entry->setStyleSheet("lineedit-password-character: 8226;");
  set_entry_chars(key_entry, 30);
  key_row->addWidget(key_entry);
  key_hint = plain_label("", 9);
  key_row->addWidget(key_hint, 1);
  L->addLayout(key_row);
  connect(key_entry, &QLineEdit::textChanged, this, [this] { update_key_hint(); });

  // Subject row
  auto* subject_row = row_layout();
  subject_row->addWidget(plain_label("使用人：", 10));
  subject_entry = new QLineEdit;
  subject_entry->setFont(mono_font(10));
  set_entry_chars(subject_entry, 18);
  subject_row->addWidget(subject_entry);
  subject_hint = plain_label("", 9);
  subject_row->addWidget(subject_hint, 1);
  detect_button = new QPushButton("自动识别");
  detect_button->setFont(ui_font(8));
  picker_button = new QPushButton("从成员表选择…");
  picker_button->setFont(ui_font(8));
  subject_row->addWidget(detect_button);
  subject_row->addWidget(picker_button);
  L->addLayout(subject_row);
  // The filter is parented to the window, which owns and deletes it.
  subject_entry->installEventFilter(new FocusOutFilter(this, [this] { check_subject(); }));
  connect(detect_button, &QPushButton::clicked, this, [this] { detect_subject_ui(); });
  connect(picker_button, &QPushButton::clicked, this, [this] { pick_member(); });

  L->addWidget(
      plain_label("使用人 ＝ 谁（人）在用这台电脑；一个人可以管多台电脑。"
                  "拿不准就留空（＝不声明，不影响安装）。",
                  8, "#777"));

  auto* note_row = row_layout();
  note_row->addWidget(plain_label("审批说明：", 10));
  note_entry = new QLineEdit;
  note_entry->setFont(ui_font(10));
  set_entry_chars(note_entry, 34);
  note_row->addWidget(note_entry);
  note_row->addWidget(plain_label("例：财务部张三的笔记本", 8, "#999"));
  note_row->addStretch(1);
  L->addLayout(note_row);
  auto* approval_text = plain_label(
      "给管理员看的「这台设备是谁的 / 干什么用」—— 装完 ≠ 接入：组织开启审批时，"
      "管理员在后台批准后才能读写组织记忆。",
      8, "#777");
  approval_text->setWordWrap(true);
  L->addWidget(approval_text);
  auto* subject_text = plain_label(
      "使用人 ＝ 这台电脑**谁在用**（人，可选；留空＝不声明，随时可补）。与 "
      "Agent、设备名称相互独立："
      "一台设备可换人用，一人可在多台设备用。多个 AI 软件选同一个使用人，记忆才能串起来。",
      8, "#777");
  subject_text->setWordWrap(true);
  subject_text->setMaximumWidth(1010);
  L->addWidget(subject_text);

  auto* device_row = row_layout();
  device_row->addWidget(plain_label("设备名称：", 10));
  device_entry = new QLineEdit;
  device_entry->setFont(ui_font(10));
  set_entry_chars(device_entry, 20);
  // The host name is only a default; start_prefill may replace it with the server's device name.
  device_entry->setText(QSysInfo::machineHostName().trimmed());
  device_row->addWidget(device_entry);
  auto* device_text = plain_label(
      "（这台电脑叫什么 · 默认主机名，可改成更好认的，如：办公室-台式机。"
      "与使用人独立：换人不换机器就不用改这里）",
      8, "#777");
  device_text->setWordWrap(true);
  device_row->addWidget(device_text, 1);
  L->addLayout(device_row);
  device_hint = plain_label("", 8, "#2a7a4a");
  device_hint->setWordWrap(true);
  device_hint->setMaximumWidth(1010);
  L->addWidget(device_hint);

  bar = new QProgressBar;
  bar->setRange(0, 100);
  bar->setValue(0);
  L->addWidget(bar);
  status = plain_label("准备就绪", 10);
  status->setAlignment(Qt::AlignHCenter);
  L->addWidget(status);

  // The restart gate goes directly above the log box once a run succeeded.
  log_anchor_ = new QWidget;
  auto* anchor_layout = new QVBoxLayout(log_anchor_);
  anchor_layout->setContentsMargins(0, 0, 0, 0);
  L->addWidget(log_anchor_);
  log_box = new QPlainTextEdit;
  log_box->setReadOnly(true);
  log_box->setFont(mono_font(9));
  log_box->setStyleSheet("QPlainTextEdit { background: #fafafa; }");
  // The minimum height fits ten lines of the log's font plus 12 pixels.
  log_box->setMinimumHeight(log_box->fontMetrics().lineSpacing() * 10 + 12);
  L->addWidget(log_box, 1);

  auto* join_box = new QGroupBox(" 接入方式 ");
  join_box->setFont(ui_font(9));
  auto* join_row = new QHBoxLayout(join_box);
  join_row->setSpacing(14);
  auto* group = new QButtonGroup(this);
  const char* const join_texts[] = {"加入（推荐）", "加入并上交", "仅本机使用"};
  for (int i = 0; i < 3; ++i) {
    auto* radio = new QRadioButton(join_texts[i]);
    radio->setFont(ui_font(9));
    group->addButton(radio, i);
    join_buttons.push_back(radio);
    join_row->addWidget(radio);
    // toggled fires on both the unchecked and the checked radio. Reacting only to the checked one
    // refreshes the hint once per change.
    connect(radio, &QRadioButton::toggled, this, [this](bool on) {
      if (on) update_join_hint();
    });
  }
  join_row->addStretch(1);
  L->addWidget(join_box);
  join_hint = plain_label("", 8, "#666");
  join_hint->setContentsMargins(24, 0, 0, 0);
  join_hint->setWordWrap(true);
  L->addWidget(join_hint);
  import_check = new QCheckBox("导入本机已有的 Agent 历史记忆（默认导入到本机记忆库，可取消）");
  import_check->setFont(ui_font(9));
  import_check->setChecked(DEFAULT_IMPORT_HISTORY);
  auto* import_row = row_layout();
  import_row->addSpacing(24);
  import_row->addWidget(import_check, 1);
  L->addLayout(import_row);

  auto* buttons = row_layout();
  start_button = new QPushButton("开始安装 →");
  start_button->setFont(ui_font(11, true));
  start_button->setFlat(true);
  start_button->setCursor(Qt::PointingHandCursor);
  start_button->setStyleSheet(
      "QPushButton { color: white; background: #1a7f37; border: none; padding: 6px 18px; }"
      "QPushButton:pressed { background: #166f30; }"
      "QPushButton:disabled { color: #dddddd; background: #7fb08c; }");
  close_button = new QPushButton("关 闭");
  close_button->setFont(ui_font(10));
  close_button->setFlat(true);
  close_button->setCursor(Qt::PointingHandCursor);
  close_button->setStyleSheet(
      "QPushButton { color: #333; background: #e6e6e6; border: none; padding: 6px 18px; }"
      "QPushButton:pressed { color: #111; background: #d5d5d5; }"
      "QPushButton:disabled { color: #999; }");
  // The close button starts disabled.
  close_button->setEnabled(false);
  buttons->addWidget(start_button);
  buttons->addStretch(1);
  buttons->addWidget(close_button);
  L->addLayout(buttons);
  connect(start_button, &QPushButton::clicked, this, [this] { start(); });
  connect(close_button, &QPushButton::clicked, this, [this] { close(); });

  card = new QGroupBox(" 装好了 · 这台电脑用上记忆了吗 ");
  card->setFont(ui_font(10));
  card_layout = new QVBoxLayout(card);
  // The card stays hidden until it has content to show.
  card->hide();
  L->addWidget(card);

  // This must follow the creation of join_hint and import_check, because update_join_hint writes
  // to both.
  set_join_scope(DEFAULT_JOIN_SCOPE);
  update_key_hint();
  if (found_key_.empty())
    set_label(subject_hint, "（未读到 Key）", "#666");
  else
    detect_subject_ui();
  start_prefill();

  // Size rules: fixed width from the screen, a height that fits the content.
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen, a 1280×1024 area is assumed.
  QRect avail = screen ? screen->geometry() : QRect(0, 0, 1280, 1024);
  // For example, a 1920-pixel screen gives 1840, clamped to 1120, and a 1024-pixel screen gives
  // 944.
  int width = std::clamp(avail.width() - 80, 900, 1120);
  setFixedWidth(width);
  resize(width, 900);
  content_->adjustSize();
  // The height is the content's height plus 4 (at least 560), capped at the screen height minus 90
  // (at least 480). On a 1080-pixel screen with 1200 of content, 1204 is capped to 990, and the
  // scroll area covers the rest.
  int needed = std::max(content_->sizeHint().height() + 4, 560);
  int limit = std::max(avail.height() - 90, 480);
  resize(width, std::min(needed, limit));
}

// The window lives on the stack for the whole event loop. The result is always 0, and a
// QApplication must already exist, as tavro_window_run creates it.
int build_ui() {
  InstallerWindow window;
  window.show();
  QApplication::exec();
  return 0;
}

}  // namespace tavro::installer
