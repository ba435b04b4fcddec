"""Convolution and pooling operators: the constructor docstrings the interface fixes for each
class, and the attributes each class has by the naming rules of its kind, the data of
test_conv_pool.py."""

import re

# class: the docstrings of its constructor forms, in registration order
FORM_DOCS = {
    "Conv2d": [
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t\t:param\tweights:\t\t\t\t卷积的权重\n\t\t\t\t\t:param\tbias:\t\t\t\t\t卷积的偏置\n\t\t\t\t\t:param\tstride_width:\t\t\t卷积滑动宽度\n\t\t\t\t\t:param\tstride_height:\t\t\t卷积滑动高度\n\t\t\t\t\t:param\tpad_top:\t\t\t\t卷积上方Pad\n\t\t\t\t\t:param\tpad_bottom:\t\t\t\t卷积下方Pad\n\t\t\t\t\t:param\tpad_left:\t\t\t\t卷积左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t卷积右方Pad\n\t\t\t\t\t:param\tdilation_width:\t\t\t卷积膨胀宽度\n\t\t\t\t\t:param\tdilation_height:\t\t卷积膨胀高度\n\t\t\t\t\t:param\tgroups:\t\t\t\t\t卷积分组，默认为1\n\t\t\t\t\t:param\tpadding_mode:\t\t\t卷积pad模式，默认为ZEROS\n\t\t\t\t\t",
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t\t:param\tweights:\t\t\t\t卷积的权重\n\t\t\t\t\t:param\tbias:\t\t\t\t\t卷积的偏置\n\t\t\t\t\t:param\tstride:\t\t\t\t\t卷积滑动步长，宽度和高度相同\n\t\t\t\t\t:param\tpad:\t\t\t\t\t卷积的Pad，上下左右相同\n\t\t\t\t\t:param\tdilation:\t\t\t\t卷积膨胀系数，宽度和高度相同\n\t\t\t\t\t:param\tgroups:\t\t\t\t\t卷积分组，默认为1\n\t\t\t\t\t:param\tpadding_mode:\t\t\t卷积pad模式，默认为ZEROS\n\t\t\t\t\t",
    ],
    "Conv1d": [
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t\t:param\tweights:\t\t\t\t卷积的权重\n\t\t\t\t\t:param\tbias:\t\t\t\t\t卷积的偏置\n\t\t\t\t\t:param\tstride_width:\t\t\t卷积滑动宽度\n\t\t\t\t\t:param\tpad_left:\t\t\t\t卷积左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t卷积右方Pad\n\t\t\t\t\t:param\tdilation_width:\t\t\t卷积膨胀宽度\n\t\t\t\t\t:param\tgroups:\t\t\t\t\t卷积分组，默认为1\n\t\t\t\t\t:param\tpadding_mode:\t\t\t卷积pad模式，默认为ZEROS\n\t\t\t\t\t",
    ],
    "Conv3d": [
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t\t:param\tweights:\t\t\t\t卷积的权重\n\t\t\t\t\t:param\tbias:\t\t\t\t\t卷积的偏置\n\t\t\t\t\t:param\tstride_depth:\t\t\t卷积滑动深度\n\t\t\t\t\t:param\tstride_width:\t\t\t卷积滑动宽度\n\t\t\t\t\t:param\tstride_height:\t\t\t卷积滑动高度\n\t\t\t\t\t:param\tpad_front:\t\t\t\t卷积前方Pad\n\t\t\t\t\t:param\tpad_back:\t\t\t\t卷积后方Pad\n\t\t\t\t\t:param\tpad_top:\t\t\t\t卷积上方Pad\n\t\t\t\t\t:param\tpad_bottom:\t\t\t\t卷积下方Pad\n\t\t\t\t\t:param\tpad_left:\t\t\t\t卷积左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t卷积右方Pad\n\t\t\t\t\t:param\tdilation_depth:\t\t\t卷积膨胀深度\n\t\t\t\t\t:param\tdilation_width:\t\t\t卷积膨胀宽度\n\t\t\t\t\t:param\tdilation_height:\t\t卷积膨胀高度\n\t\t\t\t\t:param\tgroups:\t\t\t\t\t卷积分组，默认为1\n\t\t\t\t\t:param\tpadding_mode:\t\t\t卷积pad模式，默认为ZEROS\n\t\t\t\t\t",
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t\t:param\tweights:\t\t\t\t卷积的权重\n\t\t\t\t\t:param\tbias:\t\t\t\t\t卷积的偏置\n\t\t\t\t\t:param\tstride:\t\t\t\t\t卷积滑动步长，深度、宽度和高度相同\n\t\t\t\t\t:param\tpad:\t\t\t\t\t卷积的Pad，前后上下左右相同\n\t\t\t\t\t:param\tdilation:\t\t\t\t卷积膨胀系数，深度、宽度和高度相同\n\t\t\t\t\t:param\tgroups:\t\t\t\t\t卷积分组，默认为1\n\t\t\t\t\t:param\tpadding_mode:\t\t\t卷积pad模式，默认为ZEROS\n\t\t\t\t\t",
    ],
    "ConvTranspose2d": [
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t:param\tweights:\t\t\t\t反卷积的权重\n\t\t\t\t:param\tbias:\t\t\t\t\t反卷积的偏置\n\t\t\t\t:param\tstride_width:\t\t\t反卷积滑动宽度\n\t\t\t\t:param\tstride_height:\t\t\t反卷积滑动高度\n\t\t\t\t:param\tpad_top:\t\t\t\t反卷积上方Pad\n\t\t\t\t:param\tpad_bottom:\t\t\t\t反卷积下方Pad\n\t\t\t\t:param\tpad_left:\t\t\t\t反卷积左方Pad\n\t\t\t\t:param\tpad_right:\t\t\t\t反卷积右方Pad\n\t\t\t\t:param\tdilation_width:\t\t\t反卷积膨胀宽度\n\t\t\t\t:param\tdilation_height:\t\t反卷积膨胀高度\n\t\t\t\t:param\toutput_pad_width:\t\t反卷积宽度上输出Pad\n\t\t\t\t:param\toutput_pad_height:\t\t反卷积高度上输出Pad\n\t\t\t\t:param\tgroups:\t\t\t\t\t反卷积分组，默认为1\n\t\t\t\t",
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t:param\tweights:\t\t\t\t反卷积的权重\n\t\t\t\t:param\tbias:\t\t\t\t\t反卷积的偏置\n\t\t\t\t:param\tstride:\t\t\t\t\t反卷积滑动步长，宽度和高度相同\n\t\t\t\t:param\tpad:\t\t\t\t\t反卷积的Pad，上下左右相同\n\t\t\t\t:param\tdilation:\t\t\t\t反卷积膨胀系数，宽度和高度相同\n\t\t\t\t:param\toutput_pad:\t\t\t\t反卷积输出PAD，宽度和高度相同\n\t\t\t\t:param\tgroups:\t\t\t\t\t反卷积分组，默认为1\n\t\t\t\t",
    ],
    "ConvTranspose1d": [
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t:param\tweights:\t\t\t\t反卷积的权重\n\t\t\t\t:param\tbias:\t\t\t\t\t反卷积的偏置\n\t\t\t\t:param\tstride_width:\t\t\t反卷积滑动宽度\n\t\t\t\t:param\tpad_left:\t\t\t\t反卷积左方Pad\n\t\t\t\t:param\tpad_right:\t\t\t\t反卷积右方Pad\n\t\t\t\t:param\tdilation_width:\t\t\t反卷积膨胀宽度\n\t\t\t\t:param\toutput_pad_width:\t\t反卷积宽度上输出Pad\n\t\t\t\t:param\tgroups:\t\t\t\t\t反卷积分组，默认为1\n\t\t\t\t",
    ],
    "ConvTranspose3d": [
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t:param\tweights:\t\t\t\t反卷积的权重\n\t\t\t\t:param\tbias:\t\t\t\t\t反卷积的偏置\n\t\t\t\t:param\tstride_depth:\t\t\t反卷积滑动深度\n\t\t\t\t:param\tstride_width:\t\t\t反卷积滑动宽度\n\t\t\t\t:param\tstride_height:\t\t\t反卷积滑动高度\n\t\t\t\t:param\tpad_front:\t\t\t\t反卷积前方Pad\n\t\t\t\t:param\tpad_back:\t\t\t\t反卷积后方Pad\n\t\t\t\t:param\tpad_top:\t\t\t\t反卷积上方Pad\n\t\t\t\t:param\tpad_bottom:\t\t\t\t反卷积下方Pad\n\t\t\t\t:param\tpad_left:\t\t\t\t反卷积左方Pad\n\t\t\t\t:param\tpad_right:\t\t\t\t反卷积右方Pad\n\t\t\t\t:param\tdilation_depth:\t\t\t反卷积膨胀深度\n\t\t\t\t:param\tdilation_width:\t\t\t反卷积膨胀宽度\n\t\t\t\t:param\tdilation_height:\t\t反卷积膨胀高度\n\t\t\t\t:param\toutput_pad_depth:\t\t反卷积深度上输出Pad\n\t\t\t\t:param\toutput_pad_width:\t\t反卷积宽度上输出Pad\n\t\t\t\t:param\toutput_pad_height:\t\t反卷积高度上输出Pad\n\t\t\t\t:param\tgroups:\t\t\t\t\t反卷积分组，默认为1\n\t\t\t\t",
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t输入\n\t\t\t\t:param\tweights:\t\t\t\t反卷积的权重\n\t\t\t\t:param\tbias:\t\t\t\t\t反卷积的偏置\n\t\t\t\t:param\tstride:\t\t\t\t\t反卷积滑动步长，深度、宽度和高度相同\n\t\t\t\t:param\tpad:\t\t\t\t\t反卷积的Pad，前后上下左右相同\n\t\t\t\t:param\tdilation:\t\t\t\t反卷积膨胀系数，深度、宽度和高度相同\n\t\t\t\t:param\toutput_pad:\t\t\t\t反卷积输出PAD，深度、宽度和高度相同\n\t\t\t\t:param\tgroups:\t\t\t\t\t反卷积分组，默认为1\n\t\t\t\t",
    ],
    "AvgPool2d": [
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t:param\tpool_width:\t\t\t\t池化窗口宽度\n\t\t\t\t:param\tpool_height:\t\t\t池化窗口高度\n\t\t\t\t:param\tstride_width:\t\t\t池化滑动宽度\n\t\t\t\t:param\tstride_height:\t\t\t池化滑动高度\n\t\t\t\t:param\tpad_top:\t\t\t\t池化上方Pad\n\t\t\t\t:param\tpad_bottom:\t\t\t\t池化下方Pad\n\t\t\t\t:param\tpad_left:\t\t\t\t池化左方Pad\n\t\t\t\t:param\tpad_right:\t\t\t\t池化右方Pad\n\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t:param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t",
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，高度和宽度相同\n\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，高度和宽度相同\n\t\t\t\t:param\tpad_top_bottom:\t\t\t池化上下方Pad\n\t\t\t\t:param\tpad_left_right:\t\t\t池化左右方Pad\n\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t:param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t",
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，高度和宽度相同\n\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，高度和宽度相同\n\t\t\t\t:param\tpad:\t\t\t\t\t池化上下左右方Pad\n\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t:param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t",
    ],
    "AvgPool1d": [
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_width:\t\t\t\t池化窗口宽度\n\t\t\t\t\t:param\tstride_width:\t\t\t池化滑动宽度\n\t\t\t\t\t:param\tpad_left:\t\t\t\t池化左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t池化右方Pad\n\t\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t\t:param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t\t",
    ],
    "AvgPool3d": [
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_depth:\t\t\t\t池化窗口深度\n\t\t\t\t\t:param\tpool_width:\t\t\t\t池化窗口宽度\n\t\t\t\t\t:param\tpool_height:\t\t\t池化窗口高度\n\t\t\t\t\t:param\tstride_depth:\t\t\t池化滑动深度\n\t\t\t\t\t:param\tstride_width:\t\t\t池化滑动宽度\n\t\t\t\t\t:param\tstride_height:\t\t\t池化滑动高度\n\t\t\t\t\t:param\tpad_front:\t\t\t\t池化前方Pad\n\t\t\t\t\t:param\tpad_back:\t\t\t\t池化后方Pad\n\t\t\t\t\t:param\tpad_top:\t\t\t\t池化上方Pad\n\t\t\t\t\t:param\tpad_bottom:\t\t\t\t池化下方Pad\n\t\t\t\t\t:param\tpad_left:\t\t\t\t池化左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t池化右方Pad\n\t\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t\t:param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t\t",
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，深度、高度和宽度相同\n\t\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，深度、高度和宽度相同\n\t\t\t\t\t:param\tpad_front_top_bottom:\t池化前上下方Pad\n\t\t\t\t\t:param\tpad_back_left_right:\t池化后左右方Pad\n\t\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t\t:param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t\t",
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，深度、高度和宽度相同\n\t\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，深度、高度和宽度相同\n\t\t\t\t\t:param\tpad:\t\t\t\t\t池化前后上下左右方Pad\n\t\t\t\t\t:param\tcount_include_pad:\t\t平均时是否包含pads数据，默认为false\n\t\t\t\t\t:param\tdivisor_override:\t\t覆盖池化的除数，默认为0不覆盖\n\t\t\t\t\t",
    ],
    "MaxPool2d": [
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t:param\tpool_width:\t\t\t\t池化窗口宽度\n\t\t\t\t:param\tpool_height:\t\t\t池化窗口高度\n\t\t\t\t:param\tstride_width:\t\t\t池化滑动宽度\n\t\t\t\t:param\tstride_height:\t\t\t池化滑动高度\n\t\t\t\t:param\tpad_top:\t\t\t\t池化上方Pad\n\t\t\t\t:param\tpad_bottom:\t\t\t\t池化下方Pad\n\t\t\t\t:param\tpad_left:\t\t\t\t池化左方Pad\n\t\t\t\t:param\tpad_right:\t\t\t\t池化右方Pad\n\t\t\t\t:param\tdilation_width:\t\t\t池化膨胀宽度\n\t\t\t\t:param\tdilation_height:\t\t池化膨胀高度\n\t\t\t\t",
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，高度和宽度相同\n\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，高度和宽度相同\n\t\t\t\t:param\tpad_top_bottom:\t\t\t池化上下方Pad\n\t\t\t\t:param\tpad_left_right:\t\t\t池化左右方Pad\n\t\t\t\t:param\tdilation:\t\t\t\t池化膨胀系数，宽度和高度相同\n\t\t\t\t",
        "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，高度和宽度相同\n\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，高度和宽度相同\n\t\t\t\t:param\tpad:\t\t\t\t\t池化上下左右方Pad\n\t\t\t\t:param\tdilation:\t\t\t\t池化膨胀系数，宽度和高度相同\n\t\t\t\t",
    ],
    "MaxPool1d": [
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_width:\t\t\t\t池化窗口宽度\n\t\t\t\t\t:param\tstride_width:\t\t\t池化滑动宽度\n\t\t\t\t\t:param\tpad_left:\t\t\t\t池化左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t池化右方Pad\n\t\t\t\t\t:param\tdilation_width:\t\t\t池化膨胀宽度\n\t\t\t\t\t",
    ],
    "MaxPool3d": [
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_depth:\t\t\t\t池化窗口深度\n\t\t\t\t\t:param\tpool_width:\t\t\t\t池化窗口宽度\n\t\t\t\t\t:param\tpool_height:\t\t\t池化窗口高度\n\t\t\t\t\t:param\tstride_depth:\t\t\t池化滑动深度\n\t\t\t\t\t:param\tstride_width:\t\t\t池化滑动宽度\n\t\t\t\t\t:param\tstride_height:\t\t\t池化滑动高度\n\t\t\t\t\t:param\tpad_front:\t\t\t\t池化前方Pad\n\t\t\t\t\t:param\tpad_back:\t\t\t\t池化后方Pad\n\t\t\t\t\t:param\tpad_top:\t\t\t\t池化上方Pad\n\t\t\t\t\t:param\tpad_bottom:\t\t\t\t池化下方Pad\n\t\t\t\t\t:param\tpad_left:\t\t\t\t池化左方Pad\n\t\t\t\t\t:param\tpad_right:\t\t\t\t池化右方Pad\n\t\t\t\t\t:param\tdilation_depth:\t\t\t池化膨胀深度\n\t\t\t\t\t:param\tdilation_width:\t\t\t池化膨胀宽度\n\t\t\t\t\t:param\tdilation_height:\t\t池化膨胀高度\n\t\t\t\t\t",
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，高度和宽度相同\n\t\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，高度和宽度相同\n\t\t\t\t\t:param\tpad_front_top_bottom:\t池化前上下方Pad\n\t\t\t\t\t:param\tpad_back_left_right:\t池化后左右方Pad\n\t\t\t\t\t:param\tdilation:\t\t\t\t池化膨胀系数，宽度和高度相同\n\t\t\t\t\t",
        "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t\t\t池化的输入\n\t\t\t\t\t:param\tpool_size:\t\t\t\t池化窗口尺寸，深度、高度和宽度相同\n\t\t\t\t\t:param\tstride:\t\t\t\t\t池化滑动长度，深度、高度和宽度相同\n\t\t\t\t\t:param\tpad:\t\t\t\t\t池化前后上下左右方Pad\n\t\t\t\t\t:param\tdilation:\t\t\t\t池化膨胀系数，深度、宽度和高度相同\n\t\t\t\t\t",
    ],
}


# The spatial attributes: per kind, in table order, each axis (depth, width, height) or
# side (front, back, top, bottom, left, right) the class has, with the value a new node
# holds, the default its field information prints and its lower bound. A window has no
# default; strides, dilations and window sizes are at least 1.
AXES = {1: ["width"], 2: ["width", "height"], 3: ["depth", "width", "height"]}
SIDES = {1: ["left", "right"], 2: ["top", "bottom", "left", "right"],
         3: ["front", "back", "top", "bottom", "left", "right"]}
KINDS = {  # kind: (attribute prefix, per axis or per side, init, field default, bound)
    "pool": ("pool_", AXES, 0, None, 1),
    "stride": ("stride_", AXES, 1, "1", 1),
    "pad": ("pad_", SIDES, 0, "0", None),
    "dilation": ("dilation_", AXES, 1, "1", 1),
    "output_pad": ("output_pad_", AXES, 0, "0", None),
}
# family: its spatial kinds, then its own attributes (with their property docstrings;
# "ZEROS" stands for PaddingMode.ZEROS, "CUT" for a new empty QuantizedScaleArray)
FAMILIES = {
    "Conv": (["stride", "pad", "dilation"], [
        ("groups", 1, "1", 1, "卷积分组数量，默认为1"),
        ("padding_mode", "ZEROS", "ZEROS", None, "卷积的pad模式，默认为ZEROS"),
        ("cut_scale", "CUT", None, None, "硬件截位时的系数")]),
    "ConvTranspose": (["stride", "pad", "dilation", "output_pad"], [
        ("groups", 1, "1", 1, "反卷积分组数量，默认为1")]),
    "AvgPool": (["pool", "stride", "pad"], [
        ("count_include_pad", False, "0", None, "平均时是否包含pad数据，默认不包含"),
        ("divisor_override", 0, "0", None, "覆盖池化的除数，默认为0表示不覆盖")]),
    "MaxPool": (["pool", "stride", "pad", "dilation"], []),
}


def _attrs(name):
    """(attribute, value after Init, field-information default, lower bound, property
    docstring) of each attribute in table order. A spatial attribute's docstring is its text
    in the full constructor form, with the default after it."""
    family, rank = name[:-2], int(name[-2])
    kinds, own = FAMILIES[family]
    texts = dict(re.findall(r":param\t(\w+):\t+([^\n]*)", FORM_DOCS[name][0]))
    rows = []
    for kind in kinds:
        prefix, where, init, default, bound = KINDS[kind]
        for place in where[rank]:
            attr = prefix + place
            doc = texts[attr] + (f"，默认为{default}" if default is not None else "")
            rows.append((attr, init, default, bound, doc))
    return rows + own


ATTRS = {name: _attrs(name) for name in FORM_DOCS}
