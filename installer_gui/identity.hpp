#pragma once
// Who this machine is and how the memory service sees it: the device identifier, the instance
// identity (a credential) and its enrolment, the subject (the person using the machine), the
// read-only status check, and key revocation. Calls to the service never throw; they come back
// as records. The instance secret and every key stay out of results, reasons and log lines.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "installer_gui/install.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace tavro::installer {

using platform::Json;

inline const std::string ONTOLOGY_ID = "tavro-agent";
inline const std::string INSTANCE_HEADER_NAME = "x-tavro-instance";

// Text that came from outside (a service answer) on its way into a log line or a record: the
// long-token net of the failure record, and every secret of the run replaced literally.
std::string scrub_text(const std::string& text, const std::vector<std::string>& secrets);

// ---- device and instance identity

// TAVRO_DEVICE_ID, else the device file, else a new identifier written there. Throws
// InstallError when a new identifier cannot be written.
std::string ensure_device_id(const Targets& t);

struct InstanceIdentity {
  std::string local_instance_id;
  std::string ontology_id = ONTOLOGY_ID;
  std::string instance_serial;
  std::string secret;  // never shown
  bool created = false;
  // "<local instance id>:<secret>"
  std::string header() const { return local_instance_id + ":" + secret; }
};

// Throws InstallError when a new identity cannot be written.
InstanceIdentity ensure_instance_identity(const Targets& t);

struct EnrollFields {
  std::string subject;
  std::string invite_code;
  std::string device_id;
  std::string join_scope;
  std::string consent_text;
  std::string policy_version;
  std::string display_name;
  std::string owner_note;
  std::chrono::milliseconds timeout{12000};
};

// {ok, http, created, status, note, display_name} on success; {ok, http, reason} otherwise
// (http 0 when no answer came). Never throws.
Json enroll_instance(const std::string& key, const InstanceIdentity& identity,
                     const EnrollFields& fields = {});

// {bound, display_name, subject, reason}; never throws.
Json whoami_instance(const std::string& key, const std::string& instance_header,
                     std::chrono::milliseconds timeout = std::chrono::seconds(8));

// ---- subject

// {subject, org_id, note, http, members: [{user_id, label}]}; never throws.
Json detect_subject(const std::string& key,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct MemberRows {
  std::vector<std::string> rows;
  std::map<std::string, std::string> user_id_of;  // display row -> user id
};
MemberRows member_display_rows(const Json& members);

// ---- status check

struct StatusText {
  std::string label;
  std::string next_step;
};
extern const std::vector<std::pair<std::string, StatusText>> STATUS_TEXT;

// The status answer: {http, ...the service's fields}; never throws.
Json _ask_status(const std::string& key, const std::string& subject,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// {ok, checked, summary}, or the no-wiring result; reads only, never throws for the network.
Json check_status(const Targets& t, const std::optional<std::string>& key = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The `--check-status` command; returns the exit code (0, 1 or 3).
int check_status_cli(const Targets& t, const std::optional<std::string>& key,
                     const platform::LogFn& log);

// ---- key revocation

// {ok, http (null when nothing was answered or sent), reason, detail}; never throws.
Json revoke_org_key(const std::string& org_id, const std::string& ref, const std::string& session,
                    std::chrono::milliseconds timeout = std::chrono::seconds(12),
                    const std::optional<std::string>& base = std::nullopt);
std::string format_revoke_result(const Json& result, const std::string& ref);

// One percent-encoded path segment: everything but unreserved characters is escaped.
std::string _path_segment(const std::string& text);

}  // namespace tavro::installer
