"""The demo search on a dask.distributed cluster: a LocalCluster of two worker processes that
listens on the loopback interface only. Each worker builds its own peptide table and
Fragmentation; the gathered matches are those of a search in one process."""

import csv

import numpy as np
import pytest

from quorbel.accel.demo import cluster, pipeline, spectra as simulation
from quorbel.accel.demo.cli import main
from quorbel.accel.demo.inputs import read_fasta
from quorbel.accel.demo.make_proteins import FASTA

pytest.importorskip("distributed")
pytest.importorskip("pyteomics")


@pytest.fixture(scope="module")
def client():
    client, local = cluster.connect("local:2")
    try:
        yield client
    finally:
        client.close()
        local.close()


@pytest.fixture(scope="module")
def proteins():
    return read_fasta(FASTA)[:60]


def same_matches(a, b):
    for name in ("spectrum", "peptide", "charge", "matched", "score"):
        assert np.array_equal(getattr(a.matches, name), getattr(b.matches, name)), name
    assert np.array_equal(a.q, b.q)


def test_the_local_cluster_listens_on_loopback_only(client):
    info = client.scheduler_info()
    addresses = [info["address"], *info["workers"]]
    assert len(info["workers"]) == 2
    assert all(address.startswith("tcp://127.0.0.1:") for address in addresses)


def test_simulated_blocks_on_the_cluster(client, proteins):
    # 2,300 spectra: three blocks, three tasks over the two workers.
    here = pipeline.run(proteins, simulate=(2300, 7))
    there = pipeline.run(proteins, simulate=(2300, 7), cluster=cluster.ClusterSearch(client))
    same_matches(here, there)
    assert there.spectra.ids == here.spectra.ids
    assert np.array_equal(there.spectra.in_database, here.spectra.in_database)
    for stage in ("simulate spectra", "fragment", "score"):  # summed over the workers
        assert there.times[stage] > 0


def test_files_on_the_cluster(client, proteins, tmp_path, capsys):
    db, *_ = pipeline.build_database(proteins, pipeline.Stages())
    peptides = [db.sequence(i) for i in np.flatnonzero(~db.decoy)]
    paths = []
    for seed in (3, 4):
        path = tmp_path / f"run{seed}.mgf"
        simulation.write_mgf(simulation.simulate(peptides, 200, seed), path)
        paths.append(str(path))
    here, there = tmp_path / "here.tsv", tmp_path / "there.tsv"
    assert main([*paths, "--proteins", "60", "--psms", str(here)]) == 0
    address = client.scheduler_info()["address"]
    assert main([*paths, "--proteins", "60", "--psms", str(there), "--dask", address]) == 0
    out = capsys.readouterr().out
    assert f"dask cluster {address}; of which" in out
    with here.open() as a, there.open() as b:
        rows = list(csv.reader(a, delimiter="\t"))
        assert rows == list(csv.reader(b, delimiter="\t"))
    assert {row[0] for row in rows[1:]} == set(paths)  # the file column


def test_a_bad_file_on_a_worker_stops_the_run(client, tmp_path, capsys):
    path = tmp_path / "bad.mgf"
    path.write_text("BEGIN IONS\nPEPMASS=400\n100.5 abc\nEND IONS\n")
    psms = tmp_path / "psms.tsv"
    with pytest.raises(SystemExit) as info:
        main([str(path), "--proteins", "60", "--psms", str(psms),
              "--dask", client.scheduler_info()["address"]])
    assert info.value.code == 2
    assert capsys.readouterr().err.endswith(
        f"error: {path}: line 3: a peak line needs an m/z and an intensity\n")
    assert not psms.exists()


@pytest.mark.parametrize("args, message", [
    (["--dask", "local:0"], "--dask local:0: local:N needs a number of workers N of at least 1"),
    (["--dask", "local:two"],
     "--dask local:two: local:N needs a number of workers N of at least 1"),
    (["--dask", "tcp://127.0.0.1:9"], "--dask tcp://127.0.0.1:9: cannot reach the scheduler"),
    (["--dask", "local:2", "--threads", "2"],
     "--threads is for a search in this process; with --dask, the cluster's workers search"),
])
def test_bad_cluster_options(monkeypatch, capsys, args, message):
    monkeypatch.setattr(cluster, "CONNECT_TIMEOUT", 1)
    with pytest.raises(SystemExit) as info:
        main(["--proteins", "20", "--spectra", "10", *args])
    assert info.value.code == 2
    assert f"error: {message}" in capsys.readouterr().err
