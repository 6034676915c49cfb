#!/usr/bin/env bash
# The stand-in VM's ssh server, for the stand-in CLI's `vm.ssh-server`
# setting: Debian's sshd on a loopback port, in a mount namespace of its own
# that looks like the VM to what runs there.
#
#   vm-sshd.sh start <vm dir>   starts it, then writes <vm dir>/ssh-port and
#                               <vm dir>/ssh-key (the client key) as the VM's
#                               start does; needs root
#   vm-sshd.sh stop <vm dir>    ends the server and every session in its
#                               namespace, as the VM going down does, and
#                               removes ssh-port and ssh-key
#
# In the namespace:
#   - root logs in with the key and runs commands unchanged;
#   - a `tessarine` user exists (its own /etc/passwd and /etc/group lines);
#   - `tessarine` on the PATH is the agent program's stand-in
#     (tests/fakes/tessarine/agent.mjs, so `tessarine … acp` is the chat's
#     ACP agent), reached through /run/lunaric-src, which any user can read
#     wherever the checkout lies;
#   - the sessions get every ACP_FAKE_* variable the server was started with
#     (paths in them must be readable and writable by the `tessarine` user);
#   - <vm dir>/sshd/shared is a directory every user may write;
#   - the network is the namespace's own: the server listens on its port 22,
#     reached from the host's loopback port in ssh-port through a socat
#     bridge over a Unix socket, so the agent's web port 10961 inside never
#     meets the host's;
#   - /var/lib is <vm dir>/sshd/varlib and root's home <vm dir>/sshd/root,
#     both empty at the start (the host's own shell start-up files stay out);
#   - `lunaricctl`, `systemctl`, `systemd-sysusers` and `systemd-tmpfiles`
#     are stand-ins that note each call as a line "name args…" in
#     <vm dir>/sshd/calls.log. A file <vm dir>/sshd/fail-<name> makes that
#     program write its text to standard error and exit 1; a file
#     <vm dir>/sshd/hang-<name> makes it wait for good. `systemctl restart
#     tessarine.service` (re)starts the agent's web stand-in on port 10961
#     inside, its standard input being the lines appended to
#     <vm dir>/sshd/agent-web.in, its output in agent-web.log.
set -euo pipefail

what=${1:?start or stop}
vm=${2:?the VM directory}
dir=$vm/sshd
src=$(cd "$(dirname "$0")/../.." && pwd)

# Ends every process in the server's mount namespace (the server, its
# sessions and what they started). A pid file may outlive its process, and
# a busy machine soon gives the pid to another: a pid counts only while it
# is still this server's bridge, or a process that sees this VM directory
# as its /run/vm.
stop_server() {
  local pid p bridge
  bridge=$(cat "$dir/bridge.pid" 2>/dev/null || true)
  if [[ -n $bridge ]] && tr '\0' '\n' <"/proc/$bridge/cmdline" 2>/dev/null | grep -qxF "UNIX-CONNECT:$dir/ssh.sock"; then
    kill -KILL "$bridge" 2>/dev/null || true
  fi
  pid=$(cat "$dir/pid" 2>/dev/null || true)
  # Same namespace: the same nsfs inode (`-ef`, no process per pid).
  if [[ -n $pid && -e /proc/$pid/ns/mnt && ! /proc/$pid/ns/mnt -ef /proc/self/ns/mnt && /proc/$pid/root/run/vm -ef $dir ]]; then
    local ns=/proc/$pid/ns/mnt
    exec {held}<"$ns"  # keeps the namespace's identity while its processes go
    local here=/proc/self/fd/$held
    # The server first, as a VM going down loses its network first.
    kill -KILL "$pid" 2>/dev/null || true
    for p in /proc/[0-9]*; do
      [[ $p/ns/mnt -ef $here ]] && kill -KILL "${p#/proc/}" 2>/dev/null || true
    done
    for _ in $(seq 100); do
      [[ /proc/$pid/ns/mnt -ef $here ]] || break
      sleep 0.05
    done
    exec {held}<&-
  fi
  rm -f "$dir/pid" "$dir/bridge.pid" "$vm/ssh-port" "$vm/ssh-key"
}

# The stand-ins of the VM's own tools, in $dir/bin.
write_tools() {
  local name
  for name in lunaricctl systemctl systemd-sysusers systemd-tmpfiles; do
    cat > "$dir/bin/$name" <<EOF
#!/bin/sh
echo "$name \$*" >> /run/vm/calls.log
if [ -e /run/vm/hang-$name ]; then exec sleep 100000; fi
if [ -e /run/vm/fail-$name ]; then cat /run/vm/fail-$name >&2; exit 1; fi
EOF
    chmod 755 "$dir/bin/$name"
  done
  cat >> "$dir/bin/systemctl" <<'EOF'
if [ "$1" = restart ] && [ "$2" = tessarine.service ]; then
  if [ -e /run/vm/agent-web.pid ]; then
    old=$(cat /run/vm/agent-web.pid)
    env kill -KILL -- "-$old" 2>/dev/null || true
    # Gone before the next one listens on its port.
    for _ in $(seq 100); do env kill -0 -- "-$old" 2>/dev/null || break; sleep 0.02; done
  fi
  : > /run/vm/agent-web.in
  : > /run/vm/agent-web.log
  setsid sh -c 'echo $$ > /run/vm/agent-web.pid; tail -f -n +1 /run/vm/agent-web.in | tessarine --port 10961' \
    >> /run/vm/agent-web.log 2>&1 < /dev/null &
  for _ in $(seq 200); do grep -q listening /run/vm/agent-web.log 2>/dev/null && exit 0; sleep 0.05; done
  echo "the agent did not start" >&2; exit 1
fi
if [ "$1" = stop ] && [ "$2" = tessarine.service ] && [ -e /run/vm/agent-web.pid ]; then
  env kill -KILL -- "-$(cat /run/vm/agent-web.pid)" 2>/dev/null || true
  rm -f /run/vm/agent-web.pid
fi
exit 0
EOF
}

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Writes $2 into $1 whole: a temporary sibling, then a rename.
put() {
  printf '%s' "$2" > "$1.tmp"
  mv -f "$1.tmp" "$1"
}

case $what in
stop)
  stop_server
  ;;
start)
  [[ $(id -u) == 0 ]] || { echo "vm-sshd: the namespace needs root" >&2; exit 1; }
  stop_server
  rm -rf "$dir"
  mkdir -p "$dir/bin" "$dir/shared" "$dir/varlib" "$dir/root"
  chmod 755 "$dir" "$dir/bin" "$dir/varlib"
  chmod 700 "$dir/root"
  chmod 1777 "$dir/shared"
  write_tools
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C stand-in-vm -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  cp /etc/passwd "$dir/passwd"
  cp /etc/group "$dir/group"
  if ! grep -q '^tessarine:' "$dir/passwd"; then
    echo 'tessarine:x:64901:64901:tessarine:/var/lib/tessarine:/usr/sbin/nologin' >> "$dir/passwd"
    echo 'tessarine:x:64901:' >> "$dir/group"
  fi
  printf '#!/bin/sh\nexec node /run/lunaric-src/tests/fakes/tessarine/agent.mjs "$@"\n' > "$dir/bin/tessarine"
  chmod 755 "$dir/bin/tessarine"
  setenv="SetEnv PATH=/run/vm/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  while IFS='=' read -r name value; do
    setenv+=" \"$name=$value\""
  done < <(env | grep '^ACP_FAKE_[A-Z_]*=' || true)
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    cat > "$dir/sshd_config" <<EOF
Port 22
ListenAddress 127.0.0.1
HostKey /run/vm/host_key
AuthorizedKeysFile /run/vm/authorized_keys
PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PrintMotd no
$setenv
EOF
    rm -f "$dir/ssh.sock" "$dir/sshd.log"
    setsid unshare -m -n /bin/sh -c "
      ip link set lo up &&
      mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd /run/vm /run/lunaric-src &&
      mount --bind '$dir' /run/vm && mount --bind '$src' /run/lunaric-src &&
      mount --bind /run/vm/passwd /etc/passwd && mount --bind /run/vm/group /etc/group &&
      mount --bind /run/vm/varlib /var/lib && mount --bind /run/vm/root /root &&
      { socat UNIX-LISTEN:/run/vm/ssh.sock,fork,mode=600 TCP:127.0.0.1:22 & } &&
      exec /usr/sbin/sshd -D -e -f /run/vm/sshd_config" </dev/null >>"$dir/sshd.log" 2>&1 &
    echo $! > "$dir/pid"
    for _ in $(seq 100); do [[ -S $dir/ssh.sock ]] && break; sleep 0.05; done
    setsid socat "TCP-LISTEN:$port,bind=127.0.0.1,fork,reuseaddr" "UNIX-CONNECT:$dir/ssh.sock" \
      </dev/null >>"$dir/bridge.log" 2>&1 &
    echo $! > "$dir/bridge.pid"
    for _ in $(seq 300); do
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
      # The bridge listens at once; the server inside must be ready too.
      if grep -q 'Server listening' "$dir/sshd.log" 2>/dev/null && accepts "$port"; then
        cp "$dir/client_key" "$vm/ssh-key.tmp"
        chmod 600 "$vm/ssh-key.tmp"
        mv -f "$vm/ssh-key.tmp" "$vm/ssh-key"
        put "$vm/ssh-port" "$port"$'\n'
        exit 0
      fi
      sleep 0.05
    done
    stop_server
  done
  echo "vm-sshd: sshd did not start:" >&2
  cat "$dir/sshd.log" >&2
  exit 1
  ;;
*)
  echo "vm-sshd: start or stop, not $what" >&2
  exit 2
  ;;
esac
