"""Writes the small models in this directory with PyTorch's two ONNX exporters: the
default one at opset 18 and 20 (weights as external data beside the model) and
dynamo=False at opset 13 (14 for the transformer, whose attention needs it) and 17. Tiny widths and seeded random weights keep each file
small. Run with a Python that has torch, torchvision, onnx and onnxscript:

    python tests/parse/data/export_models.py [DIR]
"""

import sys
from pathlib import Path

import torch
from torch import nn

FORMS = [("dynamo18", dict(dynamo=True, opset_version=18)), ("dynamo20", dict(dynamo=True, opset_version=20)),
         ("script13", dict(dynamo=False, opset_version=13)), ("script17", dict(dynamo=False, opset_version=17))]


class TinyCNN(nn.Module):
    """ceil_mode pooling (max, and average counting its padding), SiLU and hard-swish."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.SiLU(),
            nn.MaxPool2d(3, 2, ceil_mode=True),
            nn.Conv2d(8, 8, 3, padding=1, groups=2), nn.Hardswish(),
            nn.AvgPool2d(3, 2, padding=1, ceil_mode=True, count_include_pad=True),
            nn.Conv2d(8, 12, 1), nn.ReLU(),
            nn.AvgPool2d(2, 2, ceil_mode=True, count_include_pad=False))
        self.head = nn.Linear(12 * 2 * 2, 5)

    def forward(self, x):
        return self.head(torch.flatten(self.features(x), 1))


class GeluMLP(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = nn.Sequential(nn.Linear(10, 24), nn.GELU(), nn.LayerNorm(24), nn.Linear(24, 16), nn.GELU(),
                                 nn.Linear(16, 4))

    def forward(self, x):
        return self.net(x)


class TinyTransformer(nn.Module):
    """A TransformerEncoder classifier: attention splits q, k and v by Gather."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Linear(6, 16)
        layer = nn.TransformerEncoderLayer(16, 2, 32, dropout=0.0, batch_first=True)
        self.encoder = nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)
        self.head = nn.Linear(16, 3)

    def forward(self, x):
        return self.head(self.encoder(self.embed(x)).mean(dim=1))


MODELS = {"cnn": (TinyCNN, (1, 3, 15, 15)), "mlp": (GeluMLP, (2, 10)), "transformer": (TinyTransformer, (1, 7, 6))}


def export(out: Path):
    out.mkdir(parents=True, exist_ok=True)
    for name, (make, shape) in MODELS.items():
        torch.manual_seed(0)
        model = make().eval()
        for p in model.parameters():  # random weights, not the initial ones
            nn.init.uniform_(p, -0.5, 0.5)
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.running_mean.uniform_(-0.5, 0.5)
                m.running_var.uniform_(0.5, 1.5)
        x = torch.rand(shape)
        for form, kwargs in FORMS:
            if name == "transformer" and kwargs["opset_version"] == 13:
                # Its attention exports from opset 14 on only.
                form, kwargs = "script14", dict(kwargs, opset_version=14)
            path = out / f"{name}_{form}.onnx"
            torch.onnx.export(model, (x,), str(path), input_names=["x"], output_names=["y"], **kwargs)


if __name__ == "__main__":
    export(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent)
