"""Searching on a dask.distributed cluster: one task per spectrum file, or per block of
simulated spectra.

Every worker process builds the peptide table of the run's proteins once (the proteins reach
it once, scattered to all workers) and its own FragmentStore with the Fragmentation of the
table's search context: a Fragmentation is not sent between processes. A task reads its file
(so the workers must see the files at the same paths as the client) or simulates its block,
searches the spectra chunk by chunk and sends back their best candidates and ids; the client
gathers them in order into one table of matches and computes the q-values over all of them.
"""

import hashlib
import threading

from quorbel.accel.demo import pipeline, spectra as simulation

#: The prefix of an address that asks for a cluster of worker processes on this machine.
LOCAL = "local:"
#: Where such a cluster's scheduler, workers and their web pages listen: this machine only.
LOOPBACK = "127.0.0.1"


class ClusterError(ValueError):
    """An address that names no cluster, or a cluster that cannot be reached."""


#: Seconds to wait for the scheduler of an address.
CONNECT_TIMEOUT = 10


def connect(address):
    """A dask.distributed Client of the scheduler at `address` ("tcp://host:8786"), or of a
    new LocalCluster of N single-threaded worker processes for "local:N", which listens on the
    loopback interface only. Returns (client, cluster); the cluster is None for an address."""
    from distributed import Client, LocalCluster

    if address.startswith(LOCAL):
        text = address[len(LOCAL):]
        if not text.isdigit() or int(text) < 1:
            raise ClusterError(f"--dask {address}: local:N needs a number of workers N of at "
                               "least 1")
        cluster = LocalCluster(n_workers=int(text), threads_per_worker=1, processes=True,
                               host=LOOPBACK, dashboard_address=f"{LOOPBACK}:0",
                               worker_dashboard_address=f"{LOOPBACK}:0")
        return Client(cluster), cluster
    try:
        return Client(address, timeout=CONNECT_TIMEOUT), None
    except (OSError, TimeoutError, ValueError) as exc:
        raise ClusterError(f"--dask {address}: cannot reach the scheduler ({exc})") from None


class Proteins:
    """The proteins of a run as scattered to the workers, with a key that names them."""

    def __init__(self, proteins):
        self.proteins = proteins
        digest = hashlib.sha256()
        for name, sequence in proteins:
            digest.update(name.encode() + b"\0" + sequence + b"\0")
        self.key = digest.hexdigest()


class ClusterSearch:
    """The `cluster` function of pipeline.run: searches a Source's tasks on the cluster of
    `client` and gives back their Parts in order."""

    def __init__(self, client, chunk_spectra=pipeline.CHUNK_SPECTRA, keep_peaks=False,
                 write_spectra=None):
        self.client, self.chunk_spectra = client, chunk_spectra
        self.keep_peaks, self.write_spectra = keep_peaks, write_spectra

    def __call__(self, proteins, source, stages):
        from distributed import as_completed

        scattered = self.client.scatter(Proteins(proteins), broadcast=True)
        keep_spectra = self.write_spectra is not None
        tasks = source.tasks()
        futures = [self.client.submit(search_task, scattered, task, self.chunk_spectra,
                                      self.keep_peaks, keep_spectra, pure=False)
                   for _, task in tasks]
        units = {future.key: count for future, (count, _) in zip(futures, tasks)}
        try:
            for future in as_completed(futures):
                future.result()  # raises a task's exception at once
                stages.progress.advance(units[future.key])
            parts = [part for future in futures for part in future.result()]
        finally:
            self.client.cancel(futures)
        for part in parts:
            for name, seconds in part.times.items():
                stages.add(name, seconds)
            if self.write_spectra is not None:
                self.write_spectra(part.spectra)
                part.spectra = None
        return parts


# ---- what runs on a worker ----

_WORKER_LOCK = threading.Lock()
_WORKER_STATE = {}   # proteins key -> WorkerState, the last run's only


class WorkerState:
    """A worker process's peptide table of one run's proteins, its Searcher and Simulators."""

    def __init__(self, proteins, chunk_spectra, keep_peaks):
        self.stages = pipeline.Stages()
        db, distinct, *_ = pipeline.build_database(proteins, self.stages)
        self.db = db
        self.searcher = pipeline.Searcher(db, distinct, self.stages, chunk_spectra, keep_peaks)
        self.simulators = {}
        self.reported = False

    def simulator(self, seed, settings):
        key = (seed, repr(settings))  # the settings hold a dict: no hash
        if key not in self.simulators:
            self.simulators[key] = simulation.Simulator(pipeline.TargetPeptides(self.db), seed,
                                                        settings)
        return self.simulators[key]


def worker_state(proteins, chunk_spectra, keep_peaks):
    """This process's WorkerState of `proteins` (a Proteins), built on first use."""
    with _WORKER_LOCK:
        state = _WORKER_STATE.get(proteins.key)
        if state is None:
            _WORKER_STATE.clear()
            pipeline.keep_freed_memory()
            state = WorkerState(proteins.proteins, chunk_spectra, keep_peaks)
            _WORKER_STATE[proteins.key] = state
        state.searcher.chunk_spectra, state.searcher.keep_peaks = chunk_spectra, keep_peaks
        return state


def search_task(proteins, task, chunk_spectra, keep_peaks, keep_spectra):
    """Runs on a worker: the Parts of one task of a Source (a file, a block of simulated
    spectra), each carrying the stage times it took (the first task of a worker also those of
    building its peptide table, as pipeline.WORKER_TABLES)."""
    state = worker_state(proteins, chunk_spectra, keep_peaks)
    stages = pipeline.Stages()
    with _WORKER_LOCK:
        if not state.reported:
            state.reported = True
            stages.add(pipeline.WORKER_TABLES, sum(state.stages.times.values()))
    parts = []
    for spectra, file in pipeline.load_task(task, state.simulator, stages):
        parts.append(state.searcher.search(spectra, file, keep_spectra, stages))
    for part in parts:
        part.times = {}
    if parts:
        parts[0].times = dict(stages.times)
    return parts
