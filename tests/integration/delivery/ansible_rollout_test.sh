#!/usr/bin/env bash
# The Ansible role against three hosts on this machine (local connection, each with its own
# sandbox home) and the stand-in service: first play installs two and fails the host whose
# agent config does not parse, a second play changes nothing, the status task, state absent.
# The team key must appear nowhere in Ansible's output, at -vvv.
#   ansible_rollout_test.sh SOURCE_DIR DELIVERED_FILE MEMORY_SERVICE
set -euo pipefail
src=$1 delivered=$2 memsvc=$3
work=$(mktemp -d /tmp/tavro-ansible.XXXXXX)
svc=
cleanup() {
  [[ -n $svc ]] && kill "$svc" 2>/dev/null && wait "$svc" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

key=tk-team-ANSIBLEKEY-41d2e3f4a5b6c7d8
cat >"$work/seed.json" <<EOF
{"region": "dev-local",
 "keys": {"$key": {"org": "org-1", "key_id": "41d2e3f4"}},
 "orgs": {"org-1": {"display": "测试团队", "approval": "auto",
                    "members": [{"user_id": "alice", "status": "approved"}]}}}
EOF
"$memsvc" --port 0 --seed "$work/seed.json" --port-file "$work/port" >"$work/memsvc.log" 2>&1 &
svc=$!
for _ in $(seq 200); do [[ -s $work/port ]] && break; sleep 0.05; done
[[ -s $work/port ]] || fail "stand-in service did not start"

mkdir -p "$work/controller" "$work/h1" "$work/h2" "$work/h3/.workbuddy"
printf '{ "mcpServers": { "other": ' >"$work/h3/.workbuddy/mcp.json"  # does not parse
cat >"$work/inventory.ini" <<EOF
[fleet]
h1 tavro_home=$work/h1
h2 tavro_home=$work/h2
h3 tavro_home=$work/h3

[fleet:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
tavro_installer_src=$delivered
tavro_base_url=http://127.0.0.1:$(cat "$work/port")
tavro_agents=workbuddy,codex
tavro_install_args=["--no-packages", "--skip-autoupdate", "--no-card"]
EOF
printf 'tavro_api_key: %s\n' "$key" >"$work/key.yml"

# Ansible itself lives in the controller folder; nothing of the caller's configuration leaks in.
play() {
  local out=$1
  shift
  set +e
  env -i PATH="$PATH" LANG=C.UTF-8 HOME="$work/controller" ANSIBLE_NOCOLOR=1 \
    ANSIBLE_ROLES_PATH="$src/deploy/ansible/roles" ANSIBLE_RETRY_FILES_ENABLED=0 \
    ANSIBLE_LOCAL_TEMP="$work/controller/tmp" ANSIBLE_REMOTE_TEMP="$work/controller/rtmp" \
    ansible-playbook -vvv -i "$work/inventory.ini" "$src/deploy/ansible/site.yml" \
    -e @"$work/key.yml" "$@" >"$work/$out.log" 2>&1
  local rc=$?
  set -e
  grep -qF -- "$key" "$work/$out.log" && fail "$out: the team key is in Ansible's output"
  return $rc
}
recap() { grep -E "^$1 +:" "$work/$2.log" || fail "$2: no recap for $1"; }
expect_recap() {  # host play field=value...
  local line
  line=$(recap "$1" "$2")
  for want in "${@:3}"; do
    [[ $line == *" $want "* || $line == *" $want" ]] || fail "$2: $1 wants $want: $line"
  done
}

echo "== first play"
rc=0
play first || rc=$?
[[ $rc -eq 2 ]] || fail "first play: expected exit 2 (one host failed), got $rc; $(tail -30 "$work/first.log")"
expect_recap h1 first failed=0
expect_recap h2 first failed=0
expect_recap h3 first failed=1
recap h1 first | grep -Eq 'changed=[1-9]' || fail "first play: h1 not changed"
for h in h1 h2; do
  grep -q '"tavro"' "$work/$h/.workbuddy/mcp.json" || fail "$h: workbuddy not wired"
  grep -q 'mcp_servers.tavro' "$work/$h/.codex/config.toml" || fail "$h: codex not wired"
done
grep -q '"msg": "tavro-installer: workbuddy: ' "$work/first.log" || fail "first play: no failure line for h3"
[[ $(cat "$work/h3/.workbuddy/mcp.json") == '{ "mcpServers": { "other": ' ]] ||
  fail "h3: the unparseable config was touched"

echo "== second play: nothing changes"
play second --limit h1,h2 || fail "second play failed: $(tail -30 "$work/second.log")"
expect_recap h1 second changed=0 failed=0
expect_recap h2 second changed=0 failed=0

echo "== status"
play status --limit h1,h2 -e tavro_state=status || fail "status failed: $(tail -30 "$work/status.log")"
expect_recap h1 status changed=0 failed=0
grep -q 'workbuddy' "$work/status.log" || fail "status: no agent in the report"

echo "== state absent"
play absent --limit h1,h2 -e tavro_state=absent || fail "absent failed: $(tail -30 "$work/absent.log")"
for h in h1 h2; do
  expect_recap "$h" absent failed=0
  recap "$h" absent | grep -Eq 'changed=[1-9]' || fail "absent: $h not changed"
  grep -q '"tavro"' "$work/$h/.workbuddy/mcp.json" && fail "$h: workbuddy still wired"
  [[ ! -e $work/$h/.local/bin/tavro-installer ]] || fail "$h: the delivered file is still there"
done
echo "ansible roll-out: all checks passed"
