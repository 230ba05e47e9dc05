#!/bin/sh
# A one-node Slurm cluster on the loopback for the tests and the benchmark,
# with its configuration, munge key, state and logs in one folder:
#   slurm_cluster.sh start DIR [CPUS]   brings it up (as root), prints nothing
#   slurm_cluster.sh stop DIR           ends the daemons it started
# Point the Slurm commands at it with SLURM_CONF=DIR/slurm.conf.
set -eu
action="$1"
dir="$2"
cpus="${3:-2}"

stop() {
    for daemon in slurmd slurmctld munged; do
        if [ -f "$dir/$daemon.pid" ]; then
            pid=$(cat "$dir/$daemon.pid")
            kill "$pid" 2>/dev/null || true
            # Daemons that stay past a few seconds are killed outright.
            for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -9 "$pid" 2>/dev/null || true
            rm -f "$dir/$daemon.pid"
        fi
    done
}

if [ "$action" = stop ]; then
    stop
    exit 0
fi
[ "$action" = start ] || { echo "usage: $0 start|stop DIR [CPUS]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "slurm_cluster.sh: the test cluster needs root" >&2; exit 1; }
for program in munged slurmctld slurmd sbatch squeue scancel; do
    command -v "$program" >/dev/null 2>&1 || [ -x "/usr/sbin/$program" ] || {
        echo "slurm_cluster.sh: $program is missing; run scripts/setup.sh" >&2; exit 1; }
done
PATH="$PATH:/usr/sbin"

mkdir -p "$dir/state" "$dir/spool"
chmod 700 "$dir"
# Ports of its own, so that clusters of parallel test runs never meet.
base=$(( 20000 + ($$ % 20000) ))
node="qnode$$"

dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$dir/munge.key"
munged --force --socket="$dir/munge.sock" --key-file="$dir/munge.key" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed"

cat > "$dir/slurm.conf" <<CONF
ClusterName=quorveltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$base
SlurmdPort=$(( base + 1 ))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.sock
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
ReturnToService=2
MinJobAge=2
KillWait=2
InactiveLimit=0
SlurmctldTimeout=10
SlurmdTimeout=10
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
echo "CgroupPlugin=cgroup/v1" > "$dir/cgroup.conf"

export SLURM_CONF="$dir/slurm.conf"
slurmctld -i
slurmd -N "$node"
# Up when the node takes jobs.
for _ in $(seq 1 100); do
    if sinfo -h -N -o '%t' 2>/dev/null | grep -Eq '^(idle|mix|alloc)'; then
        exit 0
    fi
    sleep 0.1
done
echo "slurm_cluster.sh: the node did not come up; see $dir/*.log" >&2
stop
exit 1
