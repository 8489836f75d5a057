#!/bin/sh
# One Dask worker of a fullstats run, as (part of) a batch job:
#     /shared/path/of/the/checkout/examples/batch-worker.sh SCHEDULER INTERFACE [THREADS [LIFETIME]]
# SCHEDULER: the scheduler's address (tcp://HOST:PORT); INTERFACE: the node's network interface that
# the scheduler and the command reach it on, whose address is the only one it listens on; THREADS:
# default, the cores this job may use; LIFETIME: leave on its own this long after starting (say 10
# minutes short of the job's time limit), its chunks going to the other workers.
# Run it by its path in the checkout (not submitted as the job script, which a batch system copies
# elsewhere): the project's environment is found beside it.
set -eu
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
    echo "usage: $0 SCHEDULER INTERFACE [THREADS [LIFETIME]]" >&2
    exit 2
fi
venv=$(cd "$(dirname "$0")/.." && pwd)/.venv
# the interface's own IPv4 address: Dask's HTTP endpoints would listen on all interfaces otherwise
address=$("$venv/bin/python" -c '
import socket, sys, psutil
found = [a.address for a in psutil.net_if_addrs().get(sys.argv[1], []) if a.family == socket.AF_INET]
sys.exit(f"batch-worker.sh: no IPv4 address on the interface {sys.argv[1]}") if not found else print(found[0])
' "$2")
threads=${3:-$(nproc)}
set -- "$1" --host "$address" --dashboard-address "$address:0" --nthreads "$threads" ${4:+--lifetime "$4"}
exec "$venv/bin/dask" worker "$@" --no-dashboard --local-directory "${TMPDIR:-/tmp}" --death-timeout 60
