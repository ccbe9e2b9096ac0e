#!/usr/bin/env python3
"""Writes the infrastructure-tool token samples into a folder, for the token counter:

    python3 bench/make_infra_samples.py OUT_DIR && python3 <tokens.py> OUT_DIR/*

container_3000.log: 3000 lines of container output, 70% JSON records (time stamp, level, logger, message,
trace id, pod reference), the rest event lines naming pods and image digests. tf_plan_3.txt: a plan of
three resources under 2 KiB. tf_plan_30.txt: a plan of thirty resources, blank lines between the blocks."""
import json
import pathlib
import random
import sys


def container_log(lines, seed=7):
    rng = random.Random(seed)
    pods = [f"{ns}/{app}-{h}-{s}" for ns, app, h, s in [
        ("payments", "api", "5d78c9869d", "7xk2p"), ("payments", "worker", "6c9f7b8d4f", "q2w8r"),
        ("kube-system", "coredns", "5d78c9869d", "m4n7b"), ("frontend", "web", "7f8d9c6b5a", "z9x8c")]]
    messages = ["request served", "connection acquired", "cache miss for key user:%d", "token refreshed",
                "slow query took %d ms", "retrying upstream call"]
    out = []
    for i in range(lines):
        pod = rng.choice(pods)
        if rng.random() < 0.7:
            msg = rng.choice(messages)
            if "%d" in msg:
                msg = msg % rng.randint(1, 9999)
            out.append(json.dumps({
                "timestamp": f"2024-05-01T10:{i // 60 % 60:02d}:{i % 60:02d}.{rng.randint(0, 999):03d}Z",
                "level": rng.choice(["INFO", "WARN", "ERROR", "DEBUG"]),
                "logger": rng.choice(["http.server", "db.pool", "cache.client", "auth.jwt"]), "message": msg,
                "trace_id": "%032x" % rng.getrandbits(128), "pod": pod}))
        else:
            digest = "%064x" % rng.getrandbits(256)
            out.append(f"Normal  Pulled  pod/{pod}  Successfully pulled image \"registry.local/app@sha256:{digest}\"")
    return "\n".join(out) + "\n"


PLAN_3 = """Terraform used the selected providers to generate the following execution plan. Resource actions are
indicated with the following symbols:
  + create
  ~ update in-place
  - destroy

Terraform will perform the following actions:

  # aws_instance.web_server will be created
  + resource "aws_instance" "web_server" {
      + ami                          = "ami-0c55b159cbfafe1f0"
      + arn                          = (known after apply)
      + associate_public_ip_address  = (known after apply)
      + id                           = (known after apply)
      + instance_type                = "t3.micro"
      + private_ip                   = (known after apply)
      + tags                         = {
          + "Name" = "web-server"
        }
    }

  # aws_s3_bucket.assets will be updated in-place
  ~ resource "aws_s3_bucket" "assets" {
        id                          = "acme-assets-prod"
      ~ tags                        = {
          ~ "Environment" = "staging" -> "production"
        }
        # (10 unchanged attributes hidden)
    }

  # aws_iam_role.legacy_role will be destroyed
  - resource "aws_iam_role" "legacy_role" {
      - arn                   = "arn:aws:iam::123456789012:role/legacy" -> null
      - name                  = "legacy" -> null
      - max_session_duration  = 3600 -> null
    }

Plan: 1 to add, 1 to change, 1 to destroy.
"""


def plan_30():
    kinds = [("created", "+"), ("updated in-place", "~"), ("destroyed", "-")]
    blocks = []
    for i in range(30):
        verb, sign = kinds[i % 3]
        blocks.append(f"""  # aws_instance.app_server_{i:02d} will be {verb}
  {sign} resource "aws_instance" "app_server_{i:02d}" {{
      {sign} ami                          = "ami-0c55b159cbfafe1f0"
      {sign} arn                          = (known after apply)
      {sign} id                           = (known after apply)
      {sign} instance_type                = "t3.micro"
      {sign} private_ip                   = (known after apply)
      {sign} subnet_id                    = "subnet-0abc{i:04d}"
      {sign} tags                         = {{
          {sign} "Name" = "app-server-{i:02d}"
        }}
    }}
""")
    return ("Terraform used the selected providers to generate the following execution plan.\n\n"
            "Terraform will perform the following actions:\n\n" + "\n".join(blocks) +
            "\nPlan: 10 to add, 10 to change, 10 to destroy.\n")


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "container_3000.log").write_text(container_log(3000))
    (out / "tf_plan_3.txt").write_text(PLAN_3)
    (out / "tf_plan_30.txt").write_text(plan_30())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
