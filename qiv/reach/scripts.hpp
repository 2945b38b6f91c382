// The shell scripts Reach runs on another computer with "sh" "-c" (through
// run_remote_script): values reach them only as positional parameters, never
// inside the text, so nothing a person or a computer names can change what
// they do. The texts are fixed byte for byte (no final line feed).
#pragma once

#include <string_view>

namespace qiv::reach::scripts {

// The login user's home folder, for remote_home_query.
inline constexpr std::string_view kHome = R"sh(printf '%s\n' "$HOME")sh";

// The probe: $1 the program path, the rest its version command. Always exit 0.
inline constexpr std::string_view kProbe = R"sh(b=$1; shift
echo "user=$(id -un)"
echo "uname=$(uname -sm)"
g=$(getconf GNU_LIBC_VERSION 2>/dev/null)
[ -n "$g" ] || g=$(ldd --version 2>&1 | head -n 1)
echo "libc=$g"
echo "disk=$(df -Pk "$HOME" 2>/dev/null | awk 'NR==2 {print $4}')"
if command -v systemctl >/dev/null 2>&1 && systemctl --user show-environment >/dev/null 2>&1; then echo systemd=yes; fi
u=$(id -un)
if [ -e "/var/lib/systemd/linger/$u" ]; then echo linger=yes
elif command -v loginctl >/dev/null 2>&1; then loginctl show-user "$u" -p Linger 2>/dev/null; fi
for s in /usr/sbin/sshd /usr/local/sbin/sshd; do
  if [ -x "$s" ]; then "$s" -T 2>/dev/null | grep -Ei '^(allowstreamlocalforwarding|disableforwarding) ' | sed 's/^/sshd=/'; break; fi
done
if [ -x "$b" ]; then
  echo installed=yes
  if command -v sha256sum >/dev/null 2>&1; then echo "sha256=$(sha256sum "$b")"
  elif command -v shasum >/dev/null 2>&1; then echo "sha256=$(shasum -a 256 "$b")"; fi
  echo version-follows
  "$@" 2>/dev/null
fi
exit 0)sh";

// The install step: $1 the program folder, $2 the program name, $3 the
// digest computed here, $4 the byte count; stdin the new program. Exit 3 when
// what arrived does not match: by digest, or by size on a computer without
// sha256sum and shasum, so a copy cut short never replaces the working one.
inline constexpr std::string_view kInstall = R"sh(set -e
d=$1; n=$2; want=$3; size=$4
mkdir -p "$d"
chmod 700 "$d"
t="$d/.$n.new"
cat > "$t"
h=
if command -v sha256sum >/dev/null 2>&1; then h=1; got=$(sha256sum "$t" | cut -d ' ' -f 1)
elif command -v shasum >/dev/null 2>&1; then h=1; got=$(shasum -a 256 "$t" | cut -d ' ' -f 1); fi
if [ -n "$h" ]; then
  if [ "$got" != "$want" ]; then rm -f "$t"; echo "the copy that arrived does not match" >&2; exit 3; fi
elif [ "$(($(wc -c < "$t")))" != "$size" ]; then rm -f "$t"; echo "the copy that arrived is not whole" >&2; exit 3; fi
chmod 755 "$t"
if [ -e "$d/$n" ]; then mv -f "$d/$n" "$d/$n.previous"; fi
mv -f "$t" "$d/$n")sh";

// The state and socket folders, private to the user.
inline constexpr std::string_view kMakeStateFolders = R"sh(mkdir -p "$1" "$2" && chmod 700 "$1" "$2")sh";

// The systemd path: $1 unit folder, $2 unit file, $3 unit name, $4 restart flag; stdin the unit text.
inline constexpr std::string_view kUnit = R"sh(set -e
dir=$1; f=$2; u=$3; r=$4
mkdir -p "$dir"
t="$f.new"
cat > "$t"
if [ -f "$f" ] && cmp -s "$t" "$f"; then rm -f "$t"; else mv -f "$t" "$f"; r=1; systemctl --user daemon-reload; fi
systemctl --user enable "$u" >/dev/null 2>&1 || true
if [ "$r" = 1 ]; then systemctl --user restart "$u"; echo restarted
elif systemctl --user is-active --quiet "$u"; then echo running
else systemctl --user start "$u"; echo restarted; fi)sh";

// Without systemd: $1 pid file, $2 log file, $3 restart flag, $4 program path, the rest the command line.
inline constexpr std::string_view kStart = R"sh(pf=$1; log=$2; r=$3; b=$4; shift 4
alive() { kill -0 "$1" 2>/dev/null && { grep -qaF "$b" "/proc/$1/cmdline" 2>/dev/null || ps -o command= -p "$1" 2>/dev/null | grep -qF "$b"; }; }
o=$(cat "$pf" 2>/dev/null || true)
if [ -n "$o" ] && alive "$o"; then
  if [ "$r" != 1 ]; then echo running; exit 0; fi
  kill "$o"
  i=0; while alive "$o" && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
fi
cd "$HOME"
if command -v setsid >/dev/null 2>&1; then
  setsid nohup "$@" >> "$log" 2>&1 < /dev/null &
else
  nohup "$@" >> "$log" 2>&1 < /dev/null &
fi
echo $! > "$pf"
echo restarted)sh";

// Up to 20 s for the socket to answer; prints "up <mode>" or "down".
inline constexpr std::string_view kSocketWait = R"sh(s=$1; i=0
while [ $i -lt 100 ]; do
  if [ -S "$s" ]; then
    if ! command -v curl >/dev/null 2>&1; then echo "up $(if [ "$(uname)" = Darwin ]; then stat -f %Lp "$s"; else stat -c %a "$s"; fi 2>/dev/null)"; exit 0; fi
    if curl -s -o /dev/null --max-time 2 --unix-socket "$s" http://localhost/; then echo "up $(if [ "$(uname)" = Darwin ]; then stat -f %Lp "$s"; else stat -c %a "$s"; fi 2>/dev/null)"; exit 0; fi
  fi
  sleep 0.2; i=$((i+1))
done
echo down)sh";

// Lingering for $1, without root when the computer allows it.
inline constexpr std::string_view kLinger = R"sh(loginctl enable-linger "$1" >/dev/null 2>&1; loginctl show-user "$1" -p Linger 2>/dev/null)sh";

// The last lines of the service log: the user journal of unit $1 ...
inline constexpr std::string_view kJournalLogs = R"sh(journalctl --user -u "$1" -n 20 --no-pager 2>/dev/null || systemctl --user status "$1" --no-pager 2>&1 | tail -n 20)sh";

// ... or the log file $1 without systemd.
inline constexpr std::string_view kFileLogs = R"sh(tail -n 20 "$1" 2>/dev/null)sh";

}  // namespace qiv::reach::scripts
