"""Tests of scripts/sass-profile: exact counts on kernels whose instructions the source fixes, the refusal of
data-dependent control flow, and the instruction budget of the SSIM kernels in the built product.

    python3 profile_test.py --script scripts/sass-profile --cuobjdump PATH [--cubin counted.cubin]
                            [--library libkivo_cuda.so]

Each group runs when its input is given.
"""

import argparse
import json
import subprocess
import sys
import unittest
from importlib.machinery import SourceFileLoader

ARGS = None


def profile_json(*args):
    command = [sys.executable, ARGS.script, *args, "--cuobjdump", ARGS.cuobjdump, "--json"]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(command), result.stderr))
    return json.loads(result.stdout)[0]


def counted_loops(n, k, m, stride=1000):
    return profile_json("raw", "--library", ARGS.cubin, "--function", "counted_loops", "--block", "128,1,1",
                        "--param", "0=ptr", "--param", "1=ptr", "--param", "2=%d" % n, "--param", "3=%d" % stride,
                        "--param", "4=%d" % k, "--param", "5=%d" % m)


class CountedKernels(unittest.TestCase):
    """Per warp, counted_loops issues n loads and fused multiply-adds, k products (lanes 0..7 only), m sums
    (warps 2 and 3 only) and one store; counted_division one FCHK."""

    @classmethod
    def setUpClass(cls):
        if not ARGS.cubin:
            raise unittest.SkipTest("no --cubin")

    def test_loop_trip_counts_divergence_and_uniform_branches(self):
        for n, k, m in ((1, 0, 0), (5, 3, 7), (17, 1, 2)):
            with self.subTest(n=n, k=k, m=m):
                ops = counted_loops(n, k, m)["block_opcodes"]
                self.assertEqual(ops.get("FFMA", 0), 4 * n)
                self.assertEqual(ops.get("LDG", 0), 4 * n)
                # Lanes 8..31 wait while lanes 0..7 multiply: the warp issues each product once.
                self.assertEqual(ops.get("FMUL", 0), 4 * k)
                # Warps 0 and 1 never enter the loop of sums.
                self.assertEqual(ops.get("FADD", 0), 2 * m)
                self.assertEqual(ops.get("STG", 0), 4)
                self.assertEqual(ops.get("EXIT", 0), 4)

    def test_per_output_is_warp_instructions_times_32_over_outputs(self):
        p = counted_loops(5, 3, 7)
        issued = sum(p["block_opcodes"].values())
        self.assertEqual(p["warps"], 4)
        self.assertAlmostEqual(p["total"], issued * 32.0 / 128)
        self.assertAlmostEqual(sum(p["classes"].values()), p["total"])

    def test_a_longer_loop_costs_its_body_per_extra_trip(self):
        # The loop of loads and fused multiply-adds: ten more trips issue ten more of each per warp, and the
        # loop's own control a fixed number more.
        short, long = counted_loops(20, 0, 0), counted_loops(30, 0, 0)
        ops_short, ops_long = short["block_opcodes"], long["block_opcodes"]
        self.assertEqual(ops_long["FFMA"] - ops_short["FFMA"], 40)
        self.assertEqual(ops_long["LDG"] - ops_short["LDG"], 40)
        self.assertGreater(sum(ops_long.values()), sum(ops_short.values()))

    def test_division_takes_the_fast_path_and_says_so(self):
        p = profile_json("raw", "--library", ARGS.cubin, "--function", "counted_division", "--block", "64,1,1",
                         "--param", "0=ptr", "--param", "1=ptr")
        self.assertEqual(p["block_opcodes"].get("FCHK", 0), 2)
        self.assertNotIn("CALL", p["block_opcodes"])
        self.assertEqual(p["fast_path_branches"], 1)

    def test_refuses_control_flow_that_depends_on_data(self):
        command = [sys.executable, ARGS.script, "raw", "--library", ARGS.cubin, "--function", "data_dependent",
                   "--block", "32,1,1", "--param", "0=ptr", "--param", "1=ptr", "--param", "2=4", "--cuobjdump",
                   ARGS.cuobjdump]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("branches on data", result.stderr)

    def test_unknown_parameter_is_an_error(self):
        command = [sys.executable, ARGS.script, "raw", "--library", ARGS.cubin, "--function", "counted_division",
                   "--param", "7=1", "--cuobjdump", ARGS.cuobjdump]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("no parameter 7", result.stderr)


class InstructionBudget(unittest.TestCase):
    """The SSIM kernels at WIN 11 on sm_90 (float32 input, a full interior tile) stay within the instruction
    counts they were reorganised for, without spills, with room for 5 blocks of 256 threads per
    multiprocessor (registers; shared memory too, except where four maps already needed more)."""

    FUSED = {0: 280, 1: 280, 3: 280, 2: 330, 4: 330}
    SCATTER = {False: 250, True: 300}
    # The masked modes (weights of one plane per image of three channels, weighted statistics): the masked
    # gradient within 1.3x the unmasked gradient's 326.4; the others at the counts they have reached (their
    # 1.3x targets, 324, 330 and 409, are not met yet).
    MASKED = {7: 360, 8: 424, 9: 366, 10: 416}

    @classmethod
    def setUpClass(cls):
        if not ARGS.library:
            raise unittest.SkipTest("no --library")
        cls.tool = SourceFileLoader("sass_profile", ARGS.script).load_module()
        cls.functions = cls.tool.load_library(ARGS.library, "sm_90", ARGS.cuobjdump)

    def check_resources(self, p, shared_limit):
        r = p.function.resources
        self.assertEqual(r["LOCAL"], 0)
        self.assertEqual(r["STACK"], 0)
        self.assertEqual(p.spill_instructions, 0)
        self.assertLessEqual(r["REG"], 48, "more than 48 registers: fewer than 5 blocks of 256 threads")
        self.assertLessEqual(r["SHARED"], shared_limit)

    def check_fused(self, budgets, shared_limit):
        t = self.tool
        for mode, budget in budgets.items():
            with self.subTest(mode=mode):
                fn = t.find_function(self.functions, t.fused_name("f32", mode, 11))
                launch, per = t.fused_launch(fn, mode, 11, 1080, 1920, (1, 1))
                p = t.Profile(fn, launch, per, "window")
                self.assertLessEqual(p.per_unit(p.total), budget)
                self.check_resources(p, shared_limit)

    def test_fused_kernel(self):
        self.check_fused(self.FUSED, 102400 // 5)

    def test_masked_fused_kernel(self):
        self.check_fused(self.MASKED, 233472 // 5)  # sm_90's 228 KiB for 5 blocks

    def test_scatter_kernel(self):
        t = self.tool
        for grad_y, budget in self.SCATTER.items():
            with self.subTest(grad_y=grad_y):
                fn = t.find_function(self.functions, t.scatter_name(11, grad_y))
                launch, per = t.scatter_launch(fn, 11, 1080, 1920, (1, 1), True, grad_y)
                p = t.Profile(fn, launch, per, "pixel")
                self.assertLessEqual(p.per_unit(p.total), budget)
                # Four maps staged and filtered took 24,108 bytes (plus the reserved 1,024) before.
                self.check_resources(p, 25132 if grad_y else 102400 // 5)

    # The fused loss at WIN 11 with zero padding, float32 images: the evaluation pass (mode 5), the pass that
    # also writes the window derivatives (mode 6), and the backward pass writing grad x.
    LOSS = {5: 266, 6: 300}
    LOSS_BACKWARD = 240

    def test_loss_kernels(self):
        t = self.tool
        for mode, budget in self.LOSS.items():
            with self.subTest(mode=mode):
                fn = t.find_function(self.functions, t.fused_name("f32", mode, 11))
                launch, per = t.fused_launch(fn, mode, 11, 1080, 1920, (1, 1), False, False, 1)
                p = t.Profile(fn, launch, per, "window")
                self.assertLessEqual(p.per_unit(p.total), budget)
                self.check_resources(p, 102400 // 5)
        fn = t.find_function(self.functions, t.scatter_name(11, False, "f32", 1))
        launch, per = t.scatter_launch(fn, 11, 1080, 1920, (1, 1), True, False, True, 1)
        p = t.Profile(fn, launch, per, "pixel")
        self.assertLessEqual(p.per_unit(p.total), self.LOSS_BACKWARD)
        self.check_resources(p, 102400 // 5)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--cuobjdump", required=True)
    parser.add_argument("--cubin")
    parser.add_argument("--library")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
