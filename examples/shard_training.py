"""Train one graph transformer as four shards of a ring graph, on as many processes as you have.

Each round maps the shards over an executor (each trains against the current shared-state file and returns a
round record), reduces the records into the next shared state, writes it, and readies every shard's model for
the next round with a warm start. Everything that crosses a process is text: the models' JSON, the frames'
arrays, the identities and the round records, so any engine that runs plain functions can run the rounds.

    PYTHONPATH=python python3 examples/shard_training.py            # a process pool
    PYTHONPATH=python python3 examples/shard_training.py --dask     # a local Dask cluster
"""

import argparse
import json
import os
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np

NODES = 8
SHARDS = 4
STEPS = 48
ROUNDS = 2
CONFIG = dict(profile="gated_graph_temporal", lookback=6, hidden_size=4, attention_heads=2, recent_window=4,
              periodicity=8, epochs=2, batch_size=8, backend="cpu")


def panel():
    """A daily cycle of 8 steps per node, phase-shifted along the ring, plus a slow trend."""
    t = np.arange(STEPS, dtype=float)
    return np.stack([10.0 + 3.0 * np.sin(2 * np.pi * (t + n) / 8.0) + 0.02 * t for n in range(NODES)], axis=1)


def shard_frame(values, shard):
    """The arrays of one shard's frame: its two owned nodes and their ring neighbours, owned ones first."""
    owned = [2 * shard, 2 * shard + 1]
    halo = [(owned[0] - 1) % NODES, (owned[1] + 1) % NODES]
    nodes = owned + halo
    position = {node: i for i, node in enumerate(nodes)}
    indptr, indices, data = [0], [], []
    for node in nodes:
        for neighbour in ((node - 1) % NODES, (node + 1) % NODES):
            if neighbour in position:
                indices.append(position[neighbour])
                data.append(1.0)
        indptr.append(len(indices))
    return dict(node_ids=[f"node{n}" for n in nodes], timestamps=list(range(STEPS)),
                target=np.ascontiguousarray(values[:, nodes]), indptr=indptr, indices=indices, data=data,
                horizon=2, frequency="H", owner_mask=[True, True, False, False])


def identity(shard):
    return json.dumps({"backbone_id": "ring", "equipment_category": "sensor", "target_unit": "unit",
                       "node_registry_fingerprint": f"shard-{shard}", "graph_cutoff": "2026-01-01",
                       "shard_policy_fingerprint": "two-per-shard", "epoch": 1})


def train_shard(task):
    """One shard's round, a pure function of its task: returns the round record and the model's JSON."""
    import zandrel._native as z

    if task["model"] is None:
        model = z.PaperGraphTransformerForecaster(**CONFIG)
    else:
        model = z.PaperGraphTransformerForecaster.from_json(task["model"])
        model.prepare_shard_warm_start(task["identity"])
    frame = z.GraphTemporalFrame.from_numpy(**task["frame"])
    record = model.fit_shard_round(frame, task["shared_path"], task["checkpoint_path"], task["identity"],
                                   task["weight"], normalization_mean=task["mean"],
                                   normalization_scale=task["scale"])
    return record, model.to_json()


def run(map_tasks, folder, verbose=False):
    """All rounds; map_tasks(list of tasks) returns their results in task order. Returns the last shared
    state's text."""
    import zandrel._native as z

    os.makedirs(folder, exist_ok=True)
    values = panel()
    frames = [shard_frame(values, s) for s in range(SHARDS)]
    mean, scale = float(values.mean()), float(values.std())
    shared_path = os.path.join(folder, "shared.json")
    models = [None] * SHARDS
    base_hash = 0
    shared = None
    for r in range(ROUNDS):
        tasks = [dict(model=models[s], frame=frames[s], shared_path=shared_path,
                      checkpoint_path=os.path.join(folder, f"shard{s}-round{r}.ckpt"), identity=identity(s),
                      weight=float(1 + s), mean=mean, scale=scale) for s in range(SHARDS)]
        results = map_tasks(tasks)
        records = [record for record, _ in results]
        models = [model for _, model in results]
        base_hash = json.loads(records[0])["base_shared_hash"]
        shared = z.PaperGraphTransformerForecaster.reduce_shard_rounds(records, base_hash)
        with open(shared_path, "w") as f:
            f.write(shared)
        if verbose:
            print(f"round {r + 1}: {len(records)} shards from base {base_hash} reduced into {len(shared)} bytes")
    return shared


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dask", action="store_true", help="run the shards on a local dask.distributed cluster")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if args.dask:
            from dask.distributed import Client, LocalCluster

            with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster, \
                    Client(cluster) as client:
                run(lambda tasks: client.gather(client.map(train_shard, tasks, pure=False)), folder, True)
        else:
            with ProcessPoolExecutor(max_workers=args.workers) as pool:
                run(lambda tasks: list(pool.map(train_shard, tasks)), folder, True)


if __name__ == "__main__":
    main()
