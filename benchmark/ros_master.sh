# shellcheck shell=bash
# shellcheck disable=SC2154  # $out and $PYTHON come from the sourcing script
# Sourced by run.sh and profile.sh: a ROS master of the benchmark's own on a free
# loopback port, and the environment that points at it. Needs $out and $PYTHON.
master_pid=""

start_master() {
  local port
  port=$($PYTHON -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  export ROS_MASTER_URI=http://127.0.0.1:$port ROS_IP=127.0.0.1 ROS_HOSTNAME=127.0.0.1
  export ROS_HOME=$out/ros_home ROS_LOG_DIR=$out/ros_home/log ROSCONSOLE_STDOUT_LINE_BUFFERED=1
  unset ROSCONSOLE_FORMAT
  mkdir -p "$ROS_LOG_DIR"
  $PYTHON /usr/bin/rosmaster --core -p "$port" >"$out/master.log" 2>&1 &
  master_pid=$!
  for _ in $(seq 100); do
    if $PYTHON -c "import xmlrpc.client as x; x.ServerProxy('$ROS_MASTER_URI').getPid('/bench')" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "ros_master.sh: the ROS master did not come up (see $out/master.log)" >&2
  return 1
}

stop_master() {  # rosmaster ignores SIGINT while it serves
  if [ -n "$master_pid" ] && kill -0 "$master_pid" 2>/dev/null; then
    kill -TERM "$master_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$master_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$master_pid" 2>/dev/null || true
    wait "$master_pid" 2>/dev/null || true
  fi
  master_pid=""
}
