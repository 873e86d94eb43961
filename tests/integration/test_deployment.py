"""The deployment examples and the dashboard, read and run against the real
binary: every setting an example names is one the service reads, with a value
it takes; the grace periods agree with the drain's; every metric the
dashboard asks for is exported."""

import json
import os
import re
import tempfile
import unittest

import yaml

from check_docs import settings_file, settings_read
from harness import RecordingCase, request_json

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOKEN = "example-Token_0123456789~+/=="
# Settings whose value names a peer or a secret: an example shows where it
# comes from; the test gives its own.
PEERS = ("ZLM_BASE", "S3_ENDPOINT", "NESTJS_BASE", "S3_BUCKET")


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


# The settings file of the package: every setting with its default.
documented_settings = settings_file


def kubernetes():
    docs = [d for d in yaml.safe_load_all(read("deploy", "kubernetes", "stream-recorder.yaml")) if d]
    kinds = {d["kind"]: d for d in docs}
    return kinds["StatefulSet"], kinds["Service"]


def compose():
    return yaml.safe_load(read("deploy", "compose", "compose.yaml"))["services"]["stream-recorder"]


def seconds(duration):
    m = re.fullmatch(r"(\d+)s", str(duration))
    if not m:
        raise AssertionError(f"not a duration in seconds: {duration!r}")
    return int(m.group(1))


def image_user():
    return re.search(r"^USER (\d+):(\d+)$", read("packaging", "container", "Containerfile"), re.M).groups()


class DeploymentExampleTest(unittest.TestCase):
    """What the examples say, checked against the service's own settings."""

    def test_the_settings_file_lists_every_setting_the_service_reads(self):
        self.assertEqual(set(documented_settings()), settings_read())

    def test_the_kubernetes_example_gives_each_pod_its_lane_a_drain_and_probes(self):
        sts, svc = kubernetes()
        pod = sts["spec"]["template"]["spec"]
        container = pod["containers"][0]
        env = {e["name"]: e for e in container["env"]}
        self.assertLessEqual(set(env), set(documented_settings()), "a name that is no setting")
        value = {k: e.get("value") for k, e in env.items()}

        self.assertEqual(env["INSTANCE_INDEX"]["valueFrom"]["fieldRef"]["fieldPath"],
                         "metadata.labels['apps.kubernetes.io/pod-index']")
        self.assertEqual(int(value["INSTANCE_COUNT"]), sts["spec"]["replicas"])
        self.assertEqual(value["KEEP_RECORDING"], "1")
        grace = int(value.get("SHUTDOWN_GRACE_SECONDS") or documented_settings()["SHUTDOWN_GRACE_SECONDS"])
        # The drain has its grace, then the process still exits and reports.
        self.assertGreaterEqual(pod["terminationGracePeriodSeconds"], grace + 10)
        # Secrets come from Secrets, never as literals.
        for name in ("S3_ACCESS_KEY", "S3_SECRET_KEY", "INTERNAL_API_KEY"):
            self.assertIn("secretKeyRef", env[name]["valueFrom"], name)
        token_mount = os.path.dirname(value["CONTROL_TOKEN_FILE"])
        mounts = {m["mountPath"]: m["name"] for m in container["volumeMounts"]}
        volumes = {v["name"]: v for v in pod["volumes"]}
        self.assertIn("secret", volumes[mounts[token_mount]])

        port = int(value.get("HTTP_PORT") or documented_settings()["HTTP_PORT"])
        named = {p["name"]: p["containerPort"] for p in container["ports"]}
        for probe in ("readinessProbe", "livenessProbe"):
            get = container[probe]["httpGet"]
            self.assertEqual(get["path"], "/health")
            self.assertEqual(named.get(get["port"], get["port"]), port)
        annotations = sts["spec"]["template"]["metadata"]["annotations"]
        self.assertEqual(int(annotations["prometheus.io/port"]), port)
        self.assertEqual(value["METRICS_OPEN"], "1", "the scrape carries no token")
        self.assertEqual(svc["spec"]["clusterIP"], "None")
        self.assertEqual(sts["spec"]["serviceName"], svc["metadata"]["name"])

        # Runs as the image's user, read-only, and has memory for the spool.
        user, group = image_user()
        self.assertEqual(str(pod["securityContext"]["runAsUser"]), user)
        self.assertEqual(str(pod["securityContext"]["runAsGroup"]), group)
        self.assertTrue(container["securityContext"]["readOnlyRootFilesystem"])
        limit = container["resources"]["limits"]["memory"]
        self.assertRegex(limit, r"^\d+Gi$")
        self.assertGreater(int(limit[:-2]) << 30, int(value["SPOOL_BYTES"]) * 1.1)

    def test_the_compose_example_drains_within_its_stop_period(self):
        service = compose()
        env = service["environment"]
        self.assertLessEqual(set(env), set(documented_settings()), "a name that is no setting")
        grace = int(env.get("SHUTDOWN_GRACE_SECONDS") or documented_settings()["SHUTDOWN_GRACE_SECONDS"])
        self.assertEqual(service["stop_signal"], "SIGTERM")
        self.assertGreaterEqual(seconds(service["stop_grace_period"]), grace + 10)
        self.assertEqual(service["user"], ":".join(image_user()))
        self.assertTrue(service["read_only"])
        self.assertRegex(service["mem_limit"], r"^\d+g$")
        self.assertGreater(int(service["mem_limit"][:-1]) << 30, int(env["SPOOL_BYTES"]) * 1.1)
        for name in ("S3_ACCESS_KEY", "S3_SECRET_KEY", "INTERNAL_API_KEY"):
            self.assertRegex(env[name], r"^\$\{" + name + ":\?", "a secret given at deploy time")


class ExampleRunsTest(RecordingCase):
    """Each example's settings started as the service's environment (peers and
    secrets the test's own): the service takes every value, records and
    announces a segment, answers the dashboard's metrics and drains within
    the grace."""

    def example_env(self, literal, secret_names):
        token = tempfile.NamedTemporaryFile("w", suffix=".token", delete=False)
        token.write(TOKEN + "\n")
        token.close()
        self.addCleanup(os.unlink, token.name)
        env = {k: v for k, v in literal.items() if k not in PEERS and k != "HTTP_PORT"}
        for name in secret_names:
            env.pop(name, None)
        env["CONTROL_TOKEN_FILE"] = token.name
        return env

    def run_example(self, env, dashboard=False):
        svc = self.start_service(SEGMENT_DURATION=2, **env)
        refused = [m for m in svc.messages() if "无效" in m or "警告" in m]
        self.assertEqual(refused, [], "a value the service refused or warned of")
        self.assertEqual(svc.request("GET", "/health")[0], 200)
        auth = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
        body = json.dumps({"stream": self.stream, "cameraId": "cam-1", "deviceId": "d1", "channelId": "c1"})
        self.assertEqual(svc.request("POST", "/record/start", body, auth)[0], 200)
        self.wait_records(svc, 1)
        # /metrics without the token: the scrape settings carry none.
        status, _, metrics = svc.request("GET", "/metrics")
        self.assertEqual(status, 200)
        if dashboard:
            self.assert_dashboard_metrics_exported(metrics.decode())
        self.assertEqual(svc.request("POST", "/record/stop", json.dumps({"stream": self.stream}), auth)[0], 200)
        grace = int(env.get("SHUTDOWN_GRACE_SECONDS", 60))
        svc.proc.terminate()
        self.assertEqual(svc.wait_exit(timeout=grace + 5), 0)
        records = self.clip_records(svc)
        self.assertGreaterEqual(len(records), 1)
        self.assertEqual(len({r["json"]["s3Key"] for r in records}), len(records), "announced once each")

    def assert_dashboard_metrics_exported(self, metrics):
        exported = set(re.findall(r"^([a-z_:][a-z0-9_:]*)(?:\{| )", metrics, re.M))
        dashboard = json.loads(read("deploy", "grafana", "stream-recorder.json"))
        asked = set()
        for panel in dashboard["panels"]:
            for target in panel["targets"]:
                asked |= set(re.findall(r"\b(recorder_[a-z0-9_]+)", target["expr"]))
        self.assertGreater(len(asked), 20)
        self.assertEqual(sorted(asked - exported), [], "metrics the dashboard asks for and nobody exports")

    def test_the_kubernetes_example_settings(self):
        sts, _ = kubernetes()
        container = sts["spec"]["template"]["spec"]["containers"][0]
        literal = {e["name"]: e["value"] for e in container["env"] if "value" in e}
        secrets = [e["name"] for e in container["env"] if "value" not in e]
        for index in ("0", str(sts["spec"]["replicas"] - 1)):
            with self.subTest(INSTANCE_INDEX=index):
                env = self.example_env(literal, secrets)
                env["INSTANCE_INDEX"] = index
                self.run_example(env, dashboard=index == "0")

    def test_the_compose_example_settings(self):
        env = {k: str(v) for k, v in compose()["environment"].items() if not str(v).startswith("${")}
        secrets = [k for k, v in compose()["environment"].items() if str(v).startswith("${")]
        self.run_example(self.example_env(env, secrets))


if __name__ == "__main__":
    unittest.main()
