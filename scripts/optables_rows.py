"""The prose of the README's operator tables, which no registry knows: scripts/optables.py
renders it into README.md and checks it against the registries (every operator, kernel and
ONNX converter is listed; nothing is listed that is not registered).

An entry naming an operator is its name, or a text with the name in braces for a note around
it ("{GELU} (erf form)"). A name listed twice (once with a note) counts once. A row may give
its operators as one text instead, naming them in backquotes.
"""

# gorn: (what the operators are, the header that defines them, the operators); a row lists
# its operators in the module's registration order.
GORN = [
    ("activations", "activation.h", ["Abs", "ACos", "ACosh", "ASin", "ASinh", "ATan", "ATanh", "ClampScalar", "Cos",
                                     "Cosh", "ELU", "GELU", "Hardshrink", "Hardsigmoid", "Hardswish", "Hardtanh", "Log",
                                     "LogSigmoid", "Mish", "Neg", "PReLU", "ReLU", "Sigmoid", "SiLU", "Sin", "Sinh",
                                     "Softplus", "Softshrink", "Softsign", "Sqrt", "Tan", "Tanh", "Tanhshrink"]),
    ("normalisation", "normalization.h", ["BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "InstanceNorm1d",
                                          "InstanceNorm2d", "InstanceNorm3d", "LayerNorm", "LogSoftmax", "Normalize",
                                          "Softmax"]),
    ("convolution (with `PaddingMode`)", "conv.h", ["ConvTranspose1d", "ConvTranspose2d", "ConvTranspose3d", "Conv1d",
                                                    "Conv2d", "Conv3d"]),
    ("pooling", "pool.h", ["AvgPool1d", "AvgPool2d", "AvgPool3d", "MaxPool1d", "MaxPool2d", "MaxPool3d"]),
    ("shape and layout (`AlignAxis` with `AlignedUnit`)", "shape.h",
     ["AlignAxis", "ChannelShuffle", "Concat", "Expand", "Pad", "PixelShuffle", "PruneAxis", "Reshape", "Resize", "Roll",
      "Slice", "Split", "Squeeze", "Stack", "SwapOrder", "Transpose", "Unstack", "Upsample"]),
    ("arithmetic, comparison and division (`Div` and `DivideScalar` with `RoundingMode`)", "arith.h",
     ["Add", "Cast", "Copy", "Div", "DivideScalar", "Equal", "Greater", "GreaterEqual", "Less", "LessEqual", "Maximum",
      "Minimum", "Multiply", "NotEqual", "Where"]),
    ("reduction", "reduce.h", ["Argmax", "Argmin", "Max", "Mean", "Min", "Sum"]),
    ("matrix", "matrix.h", ["Einsum", "Matmul"]),
    ("the hardware operator", "hardop.h", ["HardOp"]),
    ("the ends of a network", "io.h", ["Input", "Output"]),
]

# cpurun: (operators, kernel, meaning where it differs from ONNX).
CPURUN = [
    (["Abs", "Sqrt", "Tanh", "Sigmoid", "{GELU} (erf form)", "Log", "LogSigmoid", "Mish", "Hardswish", "Neg", "SiLU",
      "ELU", "ClampScalar", "Hardtanh", "{Softplus} (beta 1, threshold >= 20)"],
     "oneDNN eltwise (`Neg`: a loop, taken into a convolution as oneDNN's linear; `Abs` of FP64, SInt32, SInt64: loops)",
     "`Softplus`: `log(1 + exp(beta x)) / beta`, `x` where `beta x > threshold`"),
    (["ACos", "ACosh", "ASin", "ASinh", "ATan", "ATanh", "Cos", "Cosh", "Sin", "Sinh", "Tan", "Softsign", "Tanhshrink",
      "Hardshrink", "Softshrink", "Hardsigmoid", "other {Softplus}"],
     "loops (`Hardsigmoid`: taken into a convolution as oneDNN's linear and clip)",
     "`Hardsigmoid`: `clip(alpha x + beta, 0, 1)`"),
    (["ReLU"], "a loop (oneDNN's relu turns NaN into 0)",
     "`max_value` where `x >= max_value`, `x` where `x >= threshold`, `alpha (x - threshold)` below"),
    (["PReLU"], "oneDNN prelu", "`alpha`: one value, one per channel (dimension 1) or one per element"),
    (["Add", "Multiply", "{Div} (no rounding)", "Maximum", "Minimum", "Equal", "Greater", "GreaterEqual", "Less",
      "LessEqual", "NotEqual"],
     "FP32: oneDNN binary when one operand has the output's shape, else broadcast loops; FP64, SInt32, SInt64: broadcast "
     "loops",
     "`Add`: `alpha lhs + beta rhs`, coefficients per tensor or per channel ('C' of the layout); `Div` TRUNC/FLOOR round "
     "the quotient; comparisons give one byte per Bool"),
    (["DivideScalar", "Where", "Copy"], "loops, copy", "`Where(lhs, rhs, condition)`: inputs in that order"),
    (["Conv1d", "Conv2d", "Conv3d", "ConvTranspose1d", "ConvTranspose2d", "ConvTranspose3d"],
     "oneDNN convolution, deconvolution",
     "padding modes other than zeros and negative pads (which crop) pad the input first; transposed convolutions take "
     "no negative pads"),
    (["MaxPool1d", "MaxPool2d", "MaxPool3d", "AvgPool1d", "AvgPool2d", "AvgPool3d"],
     "oneDNN pooling; unpadded 2x2 max pooling with stride 2: a loop (oneDNN's row-major max pooling is several times "
     "slower)",
     "`divisor_override` divides the window's sum; negative pads are refused"),
    (["BatchNorm1d", "BatchNorm2d", "BatchNorm3d"], "oneDNN binary with a fused add",
     "folded factors: `x * variance[c] + mean[c]`"),
    (["InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "LayerNorm", "Softmax", "LogSoftmax"],
     "oneDNN batch and layer normalisation, softmax", "`LayerNorm` over any dimensions (other than trailing ones: loops)"),
    (["Normalize"], "loops", "`x / max(norm_p, eps)` over the listed dimensions"),
    (["Sum", "Mean", "Max", "Min"], "oneDNN reduction (FP32; a mean over all spatial dimensions of 2 or 3: oneDNN "
     "average pooling), loops (FP64, SInt32, SInt64)", ""),
    (["Argmax", "Argmin"], "loops", "the first index (SInt64), over the flattened input without `dim`"),
    (["Matmul"], "oneDNN matmul; a product of one row without batch: oneDNN's sgemm",
     "numpy's matmul plus a bias broadcast onto the product"),
    (["Einsum"], "permutations and one oneDNN matmul for two operands of batch, kept and contracted labels; loops "
     "otherwise", "numpy's notation, with \"...\""),
    (["Concat", "Stack", "Split", "Unstack", "Reshape", "Squeeze", "Transpose", "Expand", "Pad", "Slice", "Roll",
      "SwapOrder", "ChannelShuffle", "PixelShuffle", "AlignAxis", "PruneAxis"],
     "copies, permutations, index maps",
     "`Pad` modes REFLECTION (edge not repeated), REPLICATION, SYMMETRIC (edge repeated); `PixelShuffle` is ONNX's "
     "DepthToSpace CRD"),
    (["Resize", "Upsample"], "index maps (nearest), loops (linear, cubic)",
     "nearest reads `floor(dst * in / out)`; linear uses half-pixel centres clamped to the input (`Upsample` with "
     "`align_corners`: corners); `Upsample` BICUBIC is cubic convolution with a = -0.75, taps clamped to the input"),
    (["Cast"], "loops", "through scale and zero point of `QuantizedType`s (round half to even, saturate)"),
    (["Input", "Output"], "none: the values pass through", ""),
]

# What has no kernel besides the operators without one.
CPURUN_NO_KERNEL_ALSO = "FP16, BF16 and the other float formats"

# parse: (ONNX operators, the gorn operators that compute them, what must hold).
ONNX = [
    (['Abs', 'Acos', 'Acosh', 'Asin', 'Asinh', 'Atan', 'Atanh', 'Cos', 'Cosh', 'HardSwish', 'Log', 'Neg', 'Relu', 'Sigmoid', 'Sin', 'Sinh', 'Softplus', 'Softsign', 'Sqrt', 'Tan', 'Tanh'], 'the activation of that name (`ACos` ... `ReLU`, `Hardswish`)', ''),
    ('x * `Sigmoid`(x), x * `HardSigmoid`(x) with alpha 1/6 and beta 0.5, 0.5 * x * (1 + `Erf`(x / sqrt 2)) (or x * 0.7071; factors of the `Mul`s in any order)', 'one `SiLU`, `Hardswish`, `GELU`', 'the values inside the chain have no other reader and are no graph outputs; `Erf` alone is refused'),
    (['HardSigmoid', 'Elu'], '`Hardsigmoid(alpha, beta)`, `ELU(alpha)`', ''),
    (['LeakyRelu'], '`ReLU(alpha)` (no ceiling, threshold 0)', ''),
    (['Selu'], '`ELU(alpha)`, then `Multiply` by `gamma`', ''),
    (['Clip'], '`ClampScalar(min, max)`', 'bounds are initializers'),
    (['PRelu'], '`PReLU(alpha)`', 'one slope, or one per channel (dimension 1)'),
    (['Conv', 'ConvTranspose'], '`Conv1d`-`3d`, `ConvTranspose1d`-`3d`', '`auto_pad` NOTSET, VALID or (convolution) SAME_*; no `output_shape`'),
    (['MaxPool', 'AveragePool'], '`MaxPool1d`-`3d`, `AvgPool1d`-`3d`; `ceil_mode` 1 as extra padding at the end (a last window that would start in the padding alone is dropped); with `count_include_pad` 1 and `ceil_mode` 1 the pads are zeros a `Pad` puts in first, so the divisor counts them but not the extra padding', 'no `Indices` output; `AveragePool` `dilations` 1'),
    (['GlobalMaxPool', 'GlobalAveragePool'], '`MaxPool1d`-`3d`, `AvgPool1d`-`3d` with one window over the whole plane', ''),
    (['BatchNormalization'], '`BatchNorm1d`-`3d` (folded factors)', 'parameters are initializers; inference only'),
    (['InstanceNormalization', 'LayerNormalization'], '`InstanceNorm1d`-`3d`, `LayerNorm`', 'scale and bias are initializers; `Mean` and `InvStdDev` outputs unread'),
    (['{Gelu} (opset 20)'], '`GELU`', '`approximate` none'),
    (['Softmax', 'LogSoftmax'], '`Softmax`, `LogSoftmax`', ''),
    (['Add', 'Mul', 'Max', 'Min'], '`Add`, `Multiply` (a constant operand as a parameter), `Maximum`, `Minimum`', 'two inputs'),
    (['Sub'], '`Add` with the coefficients 1 and -1', ''),
    (['Sum'], 'a chain of `Add`s; one input is the output itself', ''),
    (['Div'], '`DivideScalar` by a single constant float, otherwise `Div` (integers truncate)', ''),
    (['Equal', 'Greater', 'GreaterOrEqual', 'Less', 'LessOrEqual', 'Where'], 'the comparison of that name, `Where`', ''),
    (['MatMul', 'Einsum'], '`Matmul`, `Einsum`', ''),
    (['Gemm'], '`Matmul` with `C` as its bias; with `alpha` not 1 a `Multiply` by `alpha`, with `beta` not 1 an `Add` with the coefficient `beta`; `transA`/`transB` transpose constants while parsing, computed inputs by `Transpose`', 'A and B of rank 2'),
    (['Cast'], '`Cast`; float to integer first `DivideScalar` by 1 rounding towards zero', '(`saturate` and `round_mode` concern 8-bit float types only, which are not read)'),
    (['Pow'], '`Multiply` (x * x) by a constant 2, `Sqrt` by 0.5, none by 1', 'other exponents only where every input is a constant (computed while parsing)'),
    (['ReduceSum', 'ReduceMean'], '`Sum`, `Mean`; with `noop_with_empty_axes` 1 and no axes, none (the output is the input)', 'axes an attribute or (opset 18 on; `ReduceSum` 13) an initializer input'),
    (['ReduceMax', 'ReduceMin', 'ArgMax', 'ArgMin'], '`Max`, `Min`, `Argmax`, `Argmin`', 'one axis or all, given as for `ReduceSum`; `select_last_index` 0'),
    (['Concat', 'Transpose', 'Expand', 'Split', 'Slice', 'Pad'], 'the operator of that name; `Split` by `num_outputs` in parts of ceil(size / n), the last smaller', 'shapes, pads (of every axis, or of the `axes` input), splits, starts/ends/axes/steps are initializers; `Pad` modes constant, reflect, edge'),
    (['{Gather} of a computed tensor'], '`Slice`; for indices not of rank 1 then a `Reshape` (one index drops the axis)', 'indices are initializers, evenly spaced in row-major order (negative ones count from the end)'),
    (['Reshape', 'Flatten', 'Unsqueeze', 'Squeeze'], '`Reshape` (of a constant: a folded constant)', 'shapes and axes are initializers'),
    (['Tile'], '`Expand` when every repeated dimension has size 1, otherwise `Reshape` (a 1 before each other repeated dimension), `Expand`, `Reshape`', 'repeats are initializers, at least 1'),
    (['Resize'], '`Resize`', 'the last two dimensions; linear with half_pixel, or nearest with asymmetric and floor (or, enlarging by whole factors, half_pixel and round_prefer_floor/ceil); `axes` any; `keep_aspect_ratio_policy` not_larger/not_smaller where the one scale gives whole sizes; `antialias` 1 where no dimension shrinks'),
    (['{Upsample} (opset 7 to 9)'], '`Resize`, as the version converter writes it', 'as for `Resize`'),
    (['DepthToSpace'], '`PixelShuffle`', 'mode CRD'),
    (['Identity', 'Dropout'], 'none: the output is the input; a `Dropout` mask that is read is a constant of trues, an unread one is dropped', '`Dropout` not in training mode; the mask is read only by nodes that fold'),
    (['Constant', 'ConstantOfShape', 'Shape'], 'none: a constant, a parameter where an operator takes it', 'numeric values; the shapes are known while parsing (`Shape` of a computed value is a constant)'),
    (['Range', 'Floor', 'Ceil', 'Not', 'Mod', 'GatherND'], 'none: computed while parsing', 'every input a constant; the result at most 1 MiB'),
]

# ONNX operators of the table that no converter takes: the version converter rewrites them,
# they are only computed while parsing, or only taken within a chain the parser fuses.
ONNX_NOT_CONVERTED = {"Upsample", "Range", "Floor", "Ceil", "Not", "Mod", "GatherND", "Erf"}
