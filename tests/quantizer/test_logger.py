import os
import re

import numpy as np
import pytest

from norvik import gorn, quantizer

from helpers import doc, docs
from qtools import conv_net, make_options

FTMP_FIELDS = ["dims", "true_min", "true_max", "max", "sat", "normratio", "zero_point", "scale", "exp"]
RAW_FIELDS = ["dims", "max", "sat", "scale", "exp"]
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(quantize_log|quantize_autotuning_log)\] INFO .+$")


@pytest.mark.parametrize("cls, fields, cls_doc", [
    (quantizer.FtmpInfo, FTMP_FIELDS, "记录ftmp统计信息的类"),
    (quantizer.RawInfo, RAW_FIELDS, None),
])
def test_records_start_zeroed(cls, fields, cls_doc):
    assert [b.__name__ for b in cls.__bases__] == ["pybind11_object"]  # no Python base of ours
    assert cls.__doc__ == cls_doc
    assert [n for n, v in vars(cls).items() if isinstance(v, property)] == fields
    rec = cls()
    scalars = {"scale": 0.0, "exp": 0} if cls is quantizer.FtmpInfo else {}
    assert {name: getattr(rec, name) for name in fields} == {name: scalars.get(name, []) for name in fields}


def test_record_fields_are_copies_and_32_bit():
    rec = quantizer.FtmpInfo()
    rec.dims = [1, 2]
    rec.dims.append(3)  # changes the returned list only
    assert rec.dims == [1, 2]
    rec.scale = 0.1
    assert rec.scale == float(np.float32(0.1))
    rec.true_max = [0.1, 1e300]
    assert rec.true_max == [float(np.float32(0.1)), float("inf")]
    rec.exp = -(2**31)
    raw = quantizer.RawInfo()
    raw.exp = [1, -2]
    raw.scale = [0.5]
    assert (raw.exp, raw.scale) == ([1, -2], [0.5])


@pytest.mark.parametrize("field, value", [
    ("dims", [1.5]), ("dims", "12"), ("scale", "x"), ("exp", 2**31), ("exp", 1.0), ("max", [None]), ("zero_point", None),
])
def test_record_setters_refuse_other_types_and_keep_the_field(field, value):
    rec = quantizer.FtmpInfo()
    before = getattr(rec, field)
    with pytest.raises(TypeError):
        setattr(rec, field, value)
    assert getattr(rec, field) == before


def test_raw_exp_items_must_fit_32_bits():
    raw = quantizer.RawInfo()
    with pytest.raises(TypeError):
        raw.exp = [2**31]


def test_logger_class():
    cls = quantizer.QuantizerLogger
    assert cls.__bases__ == (gorn.ObjectRef,)
    assert cls.__doc__ == "表示记录量化信息的类"
    assert docs(cls.__init__) == [""]
    assert doc(cls.getFtmpSheet) == "获取所有层ftmp的量化信息"
    assert doc(cls.getRawSheet) == "获取所有参数的量化信息"
    assert not {"type_key", "clone", "Init"} & set(vars(cls))
    with pytest.raises(TypeError):
        cls()


def test_logger_creates_its_directories_and_log_files(in_tmp):
    logger = quantizer.QuantizerLogger(conv_net("net1"), make_options("out/logs", jr_path="out/jr/deep"))
    assert logger.getFtmpSheet() == {} and logger.getRawSheet() == {}
    assert sorted(os.listdir("out/logs/net1")) == ["net1_quantize.log", "net1_quantize_autotuning.log"]
    assert os.path.isdir("out/jr/deep") and os.listdir("out/jr/deep") == []
    # An existing directory is used as it is; the files are appended to.
    (in_tmp / "out/logs/net1/net1_quantize.log").write_text("kept\n")
    quantizer.QuantizerLogger(conv_net("net1"), make_options("out/logs", jr_path="out/jr/deep"))
    assert (in_tmp / "out/logs/net1/net1_quantize.log").read_text() == "kept\n"


def write_samples(folder, count, shape=(1, 3, 8, 8)):
    folder.mkdir()
    rng = np.random.RandomState(3)
    for i in range(count):
        rng.standard_normal(shape).astype(np.float32).tofile(folder / f"s{i}.bin")


def messages(path):
    return [line.split(" INFO ", 1)[1] for line in path.read_text().splitlines()]


def test_empty_log_path_writes_no_log_files(in_tmp):
    # No directory for the logs (so no name check either); an empty jr_path is the
    # working directory.
    quantizer.QuantizerLogger(conv_net("a/b"), make_options("", jr_path=""))
    write_samples(in_tmp / "data", 2)
    quantized = quantizer.run(conv_net("here"), make_options("", jr_path="", forward_dir="data", n=2))
    assert quantized.name == "here" and sorted(os.listdir(in_tmp)) == ["data"]


PROGRESS = re.compile(r"^calibration pass (\d) of (\d) \((ranges|ranges, values kept|histograms)\): batch (\d) of 4, "
                      r"(\d) of 4 samples, \d+\.\d\d s$")


# The histogram saturations keep the first pass's values (a small network's fit) instead of
# running the samples twice.
@pytest.mark.parametrize("saturation, passes, first", [(quantizer.null, 1, "ranges"),
                                                       (quantizer.kld, 1, "ranges, values kept")])
def test_calibration_writes_one_line_per_batch(in_tmp, saturation, passes, first):
    write_samples(in_tmp / "data", 4)
    quantizer.run(conv_net("calib"), make_options("logs", forward_dir="data", n=4, saturation=saturation))
    lines = messages(in_tmp / "logs/calib/calib_quantize.log")
    assert lines[0] == f"calibration over 4 samples in 4 batch(es) of 1, {passes} pass(es)"
    progress = [PROGRESS.match(line).groups() for line in lines[1:4 * passes + 1]]
    assert progress == [(str(p), str(passes), first if p == 1 else "histograms", str(b), str(b))
                        for p in range(1, passes + 1) for b in range(1, 5)]
    assert [line.split()[0] for line in lines[4 * passes + 1:]] == ["ftmp"] * 3 + ["raw"] * 2
    # The tuning log holds what each saturation search found, not the progress.
    assert not any(m.startswith("calibration") for m in messages(in_tmp / "logs/calib/calib_quantize_autotuning.log"))


def test_log_lines_are_written_as_they_happen(in_tmp):
    # A run that fails in its third batch has logged the two batches before it, each at its
    # own time.
    write_samples(in_tmp / "data", 4)
    (in_tmp / "data/s2.bin").write_bytes(b"short")
    with pytest.raises(gorn.Error, match="s2.bin\" holds 5 bytes"):
        quantizer.run(conv_net("fails"), make_options("logs", forward_dir="data", n=4))
    text = (in_tmp / "logs/fails/fails_quantize.log").read_text().splitlines()
    assert all(LINE.match(line) for line in text)
    assert [m.split(",")[0] for m in messages(in_tmp / "logs/fails/fails_quantize.log")] == [
        "calibration over 4 samples in 4 batch(es) of 1", "calibration pass 1 of 1 (ranges): batch 1 of 4",
        "calibration pass 1 of 1 (ranges): batch 2 of 4"]
    stamps = [line[:23] for line in text]
    assert stamps == sorted(stamps)


def test_logger_opens_no_shared_temporary_file(in_tmp, monkeypatch):
    tmp = in_tmp / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    # A link planted where a fixed temporary log would be is never followed.
    victim = in_tmp / "victim"
    victim.write_text("x")
    os.symlink(victim, tmp / "temp.log")
    quantizer.QuantizerLogger(conv_net(), make_options(in_tmp / "logs"))
    assert os.listdir(tmp) == ["temp.log"] and victim.read_text() == "x"


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "/abs", "../up", "a\\b", "a\0b"])
def test_network_names_that_are_not_a_plain_directory_name_are_refused(in_tmp, name):
    net = conv_net()
    net.setName(name)
    with pytest.raises(gorn.Error, match="QuantizerLogger: the network name .* cannot name a directory"):
        quantizer.QuantizerLogger(net, make_options(in_tmp / "a" / "logs"))
    assert os.listdir(in_tmp) == []


@pytest.mark.parametrize("planted", ["file_link", "dir_link", "fifo", "hard_link"])
def test_planted_links_and_special_files_are_refused(in_tmp, planted):
    logs = in_tmp / "logs"
    victim = in_tmp / "victim"
    victim.mkdir()
    (victim / "small_quantize.log").write_text("x")
    logs.mkdir()
    if planted == "dir_link":
        os.symlink(victim, logs / "small")
        match = "is a symbolic link"
    else:
        (logs / "small").mkdir()
        if planted == "file_link":
            os.symlink(victim / "small_quantize.log", logs / "small" / "small_quantize.log")
            match = "it is a symbolic link"
        elif planted == "hard_link":
            os.link(victim / "small_quantize.log", logs / "small" / "small_quantize.log")
            match = "it has more than one hard link"
        else:
            os.mkfifo(logs / "small" / "small_quantize.log")
            match = "FileSink: cannot open"  # refused at once, without waiting for a reader
    with pytest.raises(gorn.Error, match=match):
        quantizer.QuantizerLogger(conv_net("small"), make_options(logs))
    assert os.listdir(victim) == ["small_quantize.log"] and (victim / "small_quantize.log").read_text() == "x"


def test_file_system_failures_name_the_operation(in_tmp):
    (in_tmp / "file").write_text("")
    with pytest.raises(RuntimeError, match="create_directories") as err:
        quantizer.QuantizerLogger(conv_net(), make_options(in_tmp / "file" / "logs"))
    assert not isinstance(err.value, gorn.Error)
    with pytest.raises(RuntimeError, match="exists"):
        quantizer.QuantizerLogger(conv_net(), make_options(in_tmp / ("x" * 300)))
    with pytest.raises(RuntimeError, match="create_directories"):
        quantizer.QuantizerLogger(conv_net(), make_options(in_tmp / "logs", jr_path=str(in_tmp / "file" / "jr")))


def test_undefined_and_missing_arguments(in_tmp):
    with pytest.raises(gorn.Error, match="the network is an undefined handle"):
        quantizer.QuantizerLogger(gorn.Network(), make_options())
    with pytest.raises(gorn.Error, match="the options are an undefined handle"):
        quantizer.QuantizerLogger(conv_net(), quantizer.QuantizerOptions())
    for args in [(None, make_options()), (conv_net(), None), (make_options(), conv_net())]:
        with pytest.raises(TypeError):
            quantizer.QuantizerLogger(*args)
    assert os.listdir(in_tmp) == []


def test_log_lines_are_timestamped_and_appended(in_tmp):
    opts = make_options(in_tmp / "logs")
    for _ in range(2):
        quantizer.run(conv_net("ts"), opts)
    for name in ("ts_quantize.log", "ts_quantize_autotuning.log"):
        lines = (in_tmp / "logs" / "ts" / name).read_text().splitlines()
        assert len(lines) == 4 and all(LINE.match(line) for line in lines)
