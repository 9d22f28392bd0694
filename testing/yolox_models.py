"""Writes small ONNX graphs with the YOLOX input/output contract for the vision tests.

Input 1x3x416x416; one conv head per stride 8, 16 and 32, each reshaped to [1, C, g*g],
concatenated and transposed to [1, rows, C]. Run with Debian's python3 (it has onnx/numpy):
  env PATH="$(getconf PATH)" python3 yolox_models.py OUT_DIR
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

S = 416
STRIDES = (8, 16, 32)
ROWS = sum((S // s) ** 2 for s in STRIDES)  # 3549


def row_index(stride, gx, gy):
    """Output row of the cell (gx, gy) of the grid of `stride`."""
    base = 0
    for s in STRIDES:
        g = S // s
        if s == stride:
            return base + gy * g + gx
        base += g * g
    raise ValueError(stride)


# Planted rows (also spelt out in the tests that read them): row -> {value index: value}.
# A "car" covering the bottom half of a 1280x720 frame, full width (canvas 416x117 at y 117).
CAR = (row_index(32, 6, 5), {0: 0.5, 1: 0.484375, 2: math.log(13.0), 3: math.log(117.0 / 32.0),
                            4: 1.0, 5 + 2: 0.8})
# A "person" at stride 8, cell (10, 20): canvas box 68..100 x 132..196, score 0.5 * 0.6.
PERSON = (row_index(8, 10, 20), {0: 0.5, 1: 0.5, 2: math.log(4.0), 3: math.log(8.0),
                                4: 0.5, 5: 0.6})
# The same person one cell right at a lower score: IoU 24/40 with PERSON, so it is suppressed.
PERSON_SHADOW = (row_index(8, 11, 20), {0: 0.5, 1: 0.5, 2: math.log(4.0), 3: math.log(8.0),
                                       4: 0.5, 5: 0.5})
# Class scores but objectness 0: never a candidate.
NO_OBJECT = (row_index(16, 3, 3), {0: 0.5, 1: 0.5, 2: 0.0, 3: 0.0, 4: 0.0, 5: 1.0})
# A "truck" in the last row of the stride-16 grid (row 3379).
LAST_OF_16 = (row_index(16, 25, 25), {0: 0.5, 1: 0.5, 2: 0.0, 3: 0.0, 4: 1.0, 5 + 7: 0.7})
# Only in the second batch slice of the [2, 3549, 85] model: must never be read.
SECOND_SLICE = (row_index(8, 0, 0), {0: 0.5, 1: 0.5, 2: 0.0, 3: 0.0, 4: 1.0, 5 + 5: 0.95})

PLANTED = (CAR, PERSON, PERSON_SHADOW, NO_OBJECT, LAST_OF_16)


def plant(rows, channels, planted):
    out = np.zeros((1, rows, channels), dtype=np.float32)
    for r, values in planted:
        if r >= rows:
            continue
        for k, v in values.items():
            if k < channels:
                out[0, r, k] = v
    return out


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.n = 0

    def name(self, prefix):
        self.n += 1
        return f"{prefix}{self.n}"

    def const(self, array, prefix="c"):
        n = self.name(prefix)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def conv(self, x, weight, bias, stride, pad=0):
        k = weight.shape[2]
        return self.op("Conv", [x, self.const(weight, "w"), self.const(bias, "b")],
                       kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4)

    def heads_to_rows(self, heads, channels):
        """[1, C, g, g] per stride -> [1, rows, C]."""
        flat = [self.op("Reshape", [h, self.const(np.array([1, channels, -1], np.int64), "s")])
                for h in heads]
        joined = self.op("Concat", flat, axis=2) if len(flat) > 1 else flat[0]
        return self.op("Transpose", [joined], perm=[0, 2, 1])

    def save(self, path, out, out_shape):
        for node in self.nodes:  # the last node writes the graph's output
            node.output[:] = ["output" if o == out else o for o in node.output]
        graph = helper.make_graph(
            self.nodes, "yolox_test",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, S, S])],
            [helper.make_tensor_value_info("output", TensorProto.FLOAT, out_shape)],
            self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        onnx.save(model, path)


def zero_heads(g, channels, strides):
    x = "images"
    return [g.conv(x, np.zeros((channels, 3, s, s), np.float32), np.zeros(channels, np.float32), s)
            for s in strides]


def planted_model(path, channels=85, strides=STRIDES, batch2=False):
    """Zero heads plus a constant: the output is exactly the planted rows."""
    g = Graph()
    rows = sum((S // s) ** 2 for s in strides)
    t = g.heads_to_rows(zero_heads(g, channels, strides), channels)
    out = g.op("Add", [t, g.const(plant(rows, channels, PLANTED))])
    shape = [1, rows, channels]
    if batch2:
        second = g.op("Add", [t, g.const(plant(rows, channels, (SECOND_SLICE,)))])
        out = g.op("Concat", [out, second], axis=0)
        shape = [2, rows, channels]
    g.save(path, out, shape)


def picture_model(path):
    """The "person" score of each stride-32 cell is relu(mean brightness - 0.5): a bright patch is
    a person the size of the cell, while black and the 114/255 letterbox pad are nothing."""
    g = Graph()
    heads = zero_heads(g, 85, STRIDES[:2])
    w = np.zeros((85, 3, 32, 32), np.float32)
    b = np.zeros(85, np.float32)
    b[0] = b[1] = 0.5  # the cell centre
    b[4] = 1.0  # objectness
    w[5] = 1.0 / (3 * 32 * 32)
    b[5] = -0.5
    heads.append(g.op("Relu", [g.conv("images", w, b, 32)]))
    out = g.heads_to_rows(heads, 85)
    g.save(path, out, [1, ROWS, 85])


def nano_sized_model(path):
    """A conv stack of YOLOX-Nano's size (about 1 GFLOP at 416), random weights."""
    rng = np.random.default_rng(7)
    g = Graph()

    def conv(x, cin, cout, stride, k=3):
        w = (rng.standard_normal((cout, cin, k, k)) * math.sqrt(2.0 / (cin * k * k))).astype(
            np.float32)
        return g.op("Relu", [g.conv(x, w, np.zeros(cout, np.float32), stride, k // 2)])

    x = conv("images", 3, 16, 2)  # 208
    x = conv(x, 16, 32, 2)  # 104
    x = conv(x, 32, 32, 1)
    p8 = conv(conv(x, 32, 64, 2), 64, 64, 1)  # 52
    p16 = conv(conv(p8, 64, 128, 2), 128, 128, 1)  # 26
    p32 = conv(p16, 128, 256, 2)  # 13
    heads = []
    bias = np.zeros(85, np.float32)
    bias[4] = -1.8  # most anchors see nothing, as in a real scene
    for p, c in ((p8, 64), (p16, 128), (p32, 256)):
        w = (rng.standard_normal((85, c, 1, 1)) * 0.05).astype(np.float32)
        heads.append(g.conv(p, w, bias, 1))
    out = g.op("Sigmoid", [g.heads_to_rows(heads, 85)])
    g.save(path, out, [1, ROWS, 85])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    planted_model(os.path.join(out, "planted.onnx"))
    planted_model(os.path.join(out, "classes84.onnx"), channels=84)
    planted_model(os.path.join(out, "batch2.onnx"), batch2=True)
    planted_model(os.path.join(out, "fewer_rows.onnx"), strides=STRIDES[:2])
    picture_model(os.path.join(out, "picture.onnx"))
    nano_sized_model(os.path.join(out, "nano_sized.onnx"))
    with open(os.path.join(out, "planted.onnx"), "rb") as f:
        whole = f.read()
    with open(os.path.join(out, "truncated.onnx"), "wb") as f:
        f.write(whole[: len(whole) // 2])


if __name__ == "__main__":
    main()
