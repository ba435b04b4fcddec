"""Saturations of calibrated feature maps: long-tailed maps, the branches that meet in a
Concat, and results that stay the same for the null and ems methods."""

import hashlib
import re

import numpy as np
import pytest

from norvik import cpurun, gorn, pask, quantizer

from qtools import make_options, run_pass

SHAPE = (1, 4, 8, 8)


def shortcut_net():
    """A block with a shortcut: x -> conv -> f; relu(f) -> conv -> a; avgpool3x3(f) -> b;
    concat(a, b) -> relu -> r; conv1x1(r) -> d; add(d, r) -> output. Fixed weights."""
    rng = np.random.default_rng(5)

    def conv(v, cout, cin, k, name):
        w = gorn.Params((rng.standard_normal((cout, cin, k, k)) * (2 / (cin * k * k)) ** 0.5).astype(np.float32))
        w.setName(name + ".w")
        b = gorn.Params((rng.standard_normal(cout) * 0.05).astype(np.float32))
        b.setName(name + ".b")
        p = k // 2
        return gorn.Conv2d(v, w, b, 1, 1, p, p, p, p, 1, 1, 1)

    net = gorn.Network("shortcut", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), list(SHAPE), gorn.Layout())])
    ops = [inp]
    ops.append(conv(inp[0], 4, 4, 3, "c0"))
    f = ops[-1][0]
    ops.append(gorn.Relu(f))
    ops.append(conv(ops[-1][0], 4, 4, 3, "c1"))
    a = ops[-1][0]
    ops.append(gorn.AvgPool2d(f, 3, 3, 1, 1, 1, 1, 1, 1))
    b = ops[-1][0]
    ops.append(gorn.Concat([a, b], 1))
    c = ops[-1][0]
    ops.append(gorn.Relu(c))
    r = ops[-1][0]
    ops.append(conv(r, 8, 8, 1, "c2"))
    d = ops[-1][0]
    ops.append(gorn.Add(d, r))
    ops.append(gorn.Output([ops[-1][0]]))
    for op in ops:
        net.addOp(op)
    return net, {"a": a, "b": b, "c": c, "r": r, "d": d}


def long_tailed(count, seed):
    """Inputs of small values with a few large ones: most of the magnitude of the maps
    they make sits in rare spikes."""
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 0.1, (count,) + SHAPE)
    for s in x:
        s.reshape(-1)[rng.choice(s.size, 3, replace=False)] = rng.uniform(20, 40, 3) * rng.choice([-1, 1], 3)
    return x.astype(np.float32)


def write(folder, samples):
    folder.mkdir(parents=True, exist_ok=True)
    for i, s in enumerate(samples):
        s.tofile(folder / f"s{i:02d}.bin")
    return dict(forward_dir=str(folder), n=len(samples))


def forward(net, inputs):
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    t = net.inputs()[0].tensorType()
    return np.stack([np.array(session.forward([pask.Tensor(np.ascontiguousarray(x), t)])[0], np.float64).ravel()
                     for x in inputs])


def lowest_cosine(ref, got):
    return float(((ref * got).sum(1) / (np.linalg.norm(ref, axis=1) * np.linalg.norm(got, axis=1))).min())


def test_long_tailed_input_keeps_its_large_values(in_tmp):
    """The clipping error of the chosen saturation stays within the rounding error inside it."""
    x = long_tailed(16, seed=1)
    net, _ = shortcut_net()
    _, log = run_pass(net, make_options(saturation=quantizer.kld, bin_num=2048, **write(in_tmp / "data", x)))
    sat = log.getFtmpSheet()[net.inputs()[0].v_id].sat[0]
    a = np.abs(x[x != 0]).astype(np.float64)
    clipping = (np.maximum(a - sat, 0) ** 2).sum()
    rounding = (a <= sat).sum() * (sat / 127) ** 2 / 12
    assert sat >= 20 and clipping <= 1.05 * rounding


@pytest.mark.parametrize("per", [quantizer.tensor, quantizer.channel])
def test_long_tailed_maps_keep_the_network_cosine(in_tmp, per):
    net, _ = shortcut_net()
    opts = make_options(in_tmp / "logs", saturation=quantizer.kld, per=per, bin_num=2048,
                        **write(in_tmp / "data", long_tailed(16, seed=1)))
    quantized = quantizer.run(net, opts)
    held_back = long_tailed(16, seed=2)
    assert lowest_cosine(forward(net, held_back), forward(quantized, held_back)) >= 0.99


def test_branches_meeting_share_a_scale_that_covers_them(in_tmp):
    net, maps = shortcut_net()
    opts = make_options(in_tmp / "logs", saturation=quantizer.kld, bin_num=2048,
                        **write(in_tmp / "data", long_tailed(16, seed=1)))
    quantized = quantizer.run(net, opts)
    # The Concat's inputs and output are one map in fixed point; an Add's operands keep
    # their own scales (the Add rescales each).
    by_id = {v.v_id: v for op in quantized.ops for v in op.outputs}
    scale = {k: gorn.QuantizedType(by_id[v.v_id].tensorType().element_dtype).scale.origin_scale
             for k, v in maps.items()}
    assert scale["a"] == scale["b"] == scale["c"] and scale["d"] != scale["r"]
    # The shared saturation is the largest one the members' own searches chose.
    lines = (in_tmp / "logs" / "shortcut" / "shortcut_quantize_autotuning.log").read_text().splitlines()
    own = {}
    for line in lines:
        found = re.search(r"ftmp (\d+) .* sat (\S+) of max", line)
        if found:
            own[int(found[1])] = float(found[2])
    assert scale["a"][0] == pytest.approx(max(own[maps[k].v_id] for k in "abc") / 127, rel=1e-6)
    assert own[maps["a"].v_id] != own[maps["b"].v_id]


# The saturations of every feature map and parameter block of the shortcut network over
# fixed inputs, as float32 bytes in value order.
DIGESTS = {
    ("null", "tensor"): "57fc4c6c237f562b0bc851acf4093e8c2b2dc6a544a3e0108207b3708e037e7b",
    ("null", "channel"): "1964f6f5c56d98370edcb2ccfbcc39b499be44cb2f935ea84ddbea6aa347cf0a",
    ("ems", "tensor"): "543a8d89a676ef49e307bcce42768ee2816eab7b4c00805f8cced546516790a7",
    ("ems", "channel"): "4c60ce8af9f9781192f7fc6b8147ed7300b0de7a38ce133216efe98bcff76734",
}


@pytest.mark.parametrize("method, per", list(DIGESTS))
def test_null_and_ems_saturations_are_unchanged(in_tmp, method, per):
    net, _ = shortcut_net()
    samples = np.random.default_rng(3).normal(0, 1, (8,) + SHAPE).astype(np.float32)
    _, log = run_pass(net, make_options(saturation=getattr(quantizer, method), per=getattr(quantizer, per),
                                        bin_num=2048, **write(in_tmp / "data", samples)))
    sats = [s for sheet in (log.getFtmpSheet(), log.getRawSheet()) for _, info in sorted(sheet.items())
            for s in info.sat]
    assert hashlib.sha256(np.float32(sats).tobytes()).hexdigest() == DIGESTS[(method, per)]


def wide_net():
    """Input (1, 16, 64, 64) -> conv 3x3 -> relu -> conv 1x1 -> output: maps of 65536 values
    a sample and blocks of 16 channels. Fixed weights."""
    rng = np.random.default_rng(6)
    net = gorn.Network("wide", gorn.Framework.ONNX, "1")
    ops = [gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [1, 16, 64, 64], gorn.Layout())])]
    for k, name in ((3, "c0"), (1, "c1")):
        w = gorn.Params((rng.standard_normal((16, 16, k, k)) * (2 / (16 * k * k)) ** 0.5).astype(np.float32))
        w.setName(name + ".w")
        b = gorn.Params((rng.standard_normal(16) * 0.05).astype(np.float32))
        b.setName(name + ".b")
        ops.append(gorn.Conv2d(ops[-1][0], w, b, 1, 1, k // 2, k // 2, k // 2, k // 2, 1, 1, 1))
        if name == "c0":
            ops.append(gorn.Relu(ops[-1][0]))
    ops.append(gorn.Output([ops[-1][0]]))
    for op in ops:
        net.addOp(op)
    return net


def ems_reference(x, bins=2048, qmax=127):
    """The ems saturation of values x: the histogram of their non-zero magnitudes over
    [0, max] and the threshold of least expected squared error, in the native order."""
    a = np.abs(x.astype(np.float64).ravel())
    a = a[a != 0]
    absmax = float(a.max())
    h = np.bincount(np.minimum(bins - 1.0, a / absmax * bins).astype(np.int64), minlength=bins).astype(np.float64)
    w = absmax / bins
    n, s, ss = [0.0] * (bins + 1), [0.0] * (bins + 1), [0.0] * (bins + 1)
    for j in range(bins - 1, -1, -1):
        c = (j + 0.5) * w
        n[j], s[j], ss[j] = n[j + 1] + h[j], s[j + 1] + h[j] * c, ss[j + 1] + h[j] * c * c
    best, best_k = float("inf"), bins
    for k in range(1, bins + 1):
        t = k * w
        err = (n[0] - n[k]) * (t / qmax) * (t / qmax) / 12.0 + ss[k] - 2.0 * t * s[k] + t * t * n[k]
        if err < best:
            best, best_k = err, k
    return np.float32(min(absmax, best_k * w))


@pytest.mark.parametrize("method, per", [("kld", "tensor"), ("kld", "channel"), ("ems", "tensor"), ("ems", "channel")])
def test_saturations_are_the_same_on_any_number_of_threads(in_tmp, method, per):
    """Maps large enough for the tallied histograms, searched on one thread and on several,
    twice each: the same saturations every time; ems of the input map as computed here."""
    x = np.random.default_rng(4).normal(0, 1, (4, 1, 16, 64, 64)).astype(np.float32)
    x[:, :, :, ::7, ::5] = 0
    x.reshape(4, -1)[:, ::4099] *= 30
    data = write(in_tmp / "data", x)
    previous = cpurun.Cpurun.getThreadsNum()
    runs = []
    try:
        for threads in (1, 4, 1, 4):
            cpurun.Cpurun.setThreadsNum(threads)
            net = wide_net()
            _, log = run_pass(net, make_options(saturation=getattr(quantizer, method), per=getattr(quantizer, per),
                                                bin_num=2048, **data))
            runs.append(np.float32([s for sheet in (log.getFtmpSheet(), log.getRawSheet())
                                    for _, info in sorted(sheet.items()) for s in info.sat]))
    finally:
        cpurun.Cpurun.setThreadsNum(previous)
    assert len(runs[0]) > 4 and all(np.array_equal(r, runs[0]) for r in runs[1:])
    if method == "ems":
        assert log.getFtmpSheet()[net.inputs()[0].v_id].sat[0] == ems_reference(x)
