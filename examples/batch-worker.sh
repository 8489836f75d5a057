#!/bin/sh
# One Dask worker of a fullstats run, as (part of) a batch job:
#     /shared/path/of/the/checkout/examples/batch-worker.sh SCHEDULER INTERFACE [THREADS [LIFETIME]]
# SCHEDULER: the scheduler's address (tcp://HOST:PORT); INTERFACE: the node's network interface that
# the scheduler and the command reach it on, whose address is the only one it listens on; THREADS:
# default, the cores this job may use; LIFETIME: leave on its own this long after starting (say 10
# minutes short of the job's time limit), its chunks going to the other workers.
# The scheduler is secured (tls://): the worker takes its key and certificate from your private
# folder ~/.vostrel-dask (or the one $VOSTREL_CREDENTIALS names; `fullstats --new-credentials` makes
# it), and refuses to start from one that others can read, write or swap.
# Run it by its path in the checkout, or submit it with sbatch: SLURM runs a copy of it from its
# spool folder, and the checkout is then found from the job's command that SLURM records.
set -euf
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
    echo "usage: $0 SCHEDULER INTERFACE [THREADS [LIFETIME]]" >&2
    exit 2
fi
script=$0
if [ ! -x "$(dirname "$script")/../.venv/bin/python" ] && [ -n "${SLURM_JOB_ID:-}" ]; then
    # asked apart from the sed: in a pipe, set -e would not see scontrol fail
    if ! job=$(scontrol show job "$SLURM_JOB_ID" 2>&1); then
        echo "batch-worker.sh: SLURM's controller cannot be reached to find the checkout from job $SLURM_JOB_ID's" \
            "command (scontrol: $(printf '%s\n' "$job" | tail -n 1)): submit the job again once it answers" >&2
        exit 1
    fi
    command=$(printf '%s\n' "$job" | sed -n 's/^ *Command=//p')
    script=${command% "$*"}
fi
if [ ! -x "$(dirname "$script")/../.venv/bin/python" ]; then
    echo "batch-worker.sh: no .venv/bin/python beside $script: run the script by its path in the checkout" >&2
    exit 1
fi
top=$(cd "$(dirname "$script")/.." && pwd)
venv=$top/.venv
case $1 in
tls://*) ;;
*) echo "batch-worker.sh: $1 is not secured: give a scheduler started with TLS (tls://HOST:PORT, docs/batch.md)" >&2
   exit 2 ;;
esac
tls=$(PYTHONPATH=$top "$venv/bin/python" -m fullstats.credentials ${VOSTREL_CREDENTIALS:+"$VOSTREL_CREDENTIALS"})
# the interface's own IPv4 address: Dask's HTTP endpoints would listen on all interfaces otherwise
address=$("$venv/bin/python" -c '
import socket, sys, psutil
found = [a.address for a in psutil.net_if_addrs().get(sys.argv[1], []) if a.family == socket.AF_INET]
sys.exit(f"batch-worker.sh: no IPv4 address on the interface {sys.argv[1]}") if not found else print(found[0])
' "$2")
threads=${3:-$(nproc)}
# named after its job, so that the run that loses it can say which
set -- "$1" --host "$address" --dashboard-address "$address:0" --nthreads "$threads" ${4:+--lifetime "$4"} \
    ${SLURM_JOB_ID:+--name "slurm-job-$SLURM_JOB_ID"}
IFS='
'
set -- "$@" $tls  # a word a line: the folder's name may hold spaces
# its scratch a fresh folder of its own (0700): a shared /tmp may hold what another user planted
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-worker-XXXXXX")
exec "$venv/bin/dask" worker "$@" --no-dashboard --local-directory "$scratch" --death-timeout 60
