"""Networks for the adapter and code-generator tests, parsed from small ONNX models."""

import onnx

from norvik import gorn, parse
from onnx_models import options, small_cnn


def parsed(model, tmp_path, name):
    """An ONNX model parsed into tmp_path/jr: (network, json path, raw path)."""
    path = tmp_path / f"{name}.onnx"
    onnx.save(model, str(path))
    parse.parse(options(parse, path, tmp_path / "jr"))
    json, raw = tmp_path / "jr" / f"{name}.json", tmp_path / "jr" / f"{name}.raw"
    net = gorn.Network.CreateFromJsonFile(str(json))
    net.autoLoadParams(str(raw))
    return net, json, raw


def parsed_cnn(tmp_path, name="cnn"):
    """The small CNN parsed into tmp_path/jr: (network, json path, raw path)."""
    return parsed(small_cnn(name), tmp_path, name)


def type_keys(net):
    return [net[i].typeKey().split("::")[-1] for i in range(len(net.ops))]
