"""Infrastructure-tool summaries and the container-output plugin, end to end through compress/decompress."""
import json
import pathlib
import sys

import pytest

import quenchlet

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from make_infra_samples import PLAN_3, container_log  # noqa: E402  (the token samples' generators)


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def token_text(doc):
    return "".join(t.get("Text", "") for t in doc["tokens"])


def restore(doc):
    return quenchlet.decompress(json.dumps(doc))


TERRAFORM_PLAN = """Terraform used the selected providers to generate the following execution plan.
Terraform will perform the following actions:

  # aws_instance.web_server will be created
  + resource "aws_instance" "web_server" {
      + ami  = "ami-0c55b159cbfafe1f0"
      + id   = (known after apply)
      + arn  = (known after apply)
    }

  # aws_s3_bucket.assets will be updated in-place
  ~ resource "aws_s3_bucket" "assets" {
      ~ tags = { "env" = "dev" -> "prod" }
    }

  # aws_iam_role.legacy_role will be destroyed
  - resource "aws_iam_role" "legacy_role" {
      - name = "legacy"
    }

  # data.aws_ami.ubuntu_image will be read during apply
 <= data "aws_ami" "ubuntu_image" {
    }

Plan: 1 to add, 1 to change, 1 to destroy.
"""


def test_terraform_plan_summary_and_restored_addresses():
    assert len(TERRAFORM_PLAN.encode()) < 2048
    doc = doc_of(TERRAFORM_PLAN)
    lines = token_text(doc).split("\n")
    assert lines[0] == "Terraform used the selected providers to generate the following execution plan."
    assert lines[1] == "PLAN: +1 ~1 -1"
    # Each address is named once: written in place, no key.
    assert lines[2:6] == ["A aws_instance.web_server", "M aws_s3_bucket.assets", "D aws_iam_role.legacy_role",
                          "* data.aws_ami.ubuntu_image"]
    assert lines[6:] == ["computed: 2 attrs", ""]
    assert not doc["dictionary"]["paths"]
    assert restore(doc).split("\n")[2:6] == [
        "A aws_instance.web_server", "M aws_s3_bucket.assets", "D aws_iam_role.legacy_role",
        "* data.aws_ami.ubuntu_image"]


def test_terraform_replacement_is_a_change_line():
    text = ("Terraform will perform the following actions:\n\n  # aws_instance.web_server must be replaced\n"
            "-/+ resource \"aws_instance\" \"web_server\" {\n    }\n\nPlan: 1 to add, 0 to change, 1 to destroy.\n")
    restored = restore(doc_of(text))
    assert restored == ("Terraform will perform the following actions:\nPLAN: +1 ~0 -1\n"
                        "R aws_instance.web_server\n")


ANSIBLE_RUN = """PLAY [webservers] **************************************************************

TASK [install nginx] ***********************************************************
ok: [web1]
ok: [web2]
changed: [web3]

TASK [start nginx] *************************************************************
ok: [web1]
fatal: [web2]: FAILED! => {"changed": false, "msg": "Unable to start service nginx"}
    hint:    see systemctl status
    detail: unit nginx.service

ok: [web3]

PLAY RECAP *********************************************************************
web1                       : ok=2    changed=0    unreachable=0    failed=0
web2                       : ok=1    changed=0    unreachable=0    failed=1
web3                       : ok=2    changed=1    unreachable=0    failed=0
"""


def test_ansible_run_summary():
    assert len(ANSIBLE_RUN.encode()) < 2048
    out = token_text(doc_of(ANSIBLE_RUN))
    assert out.split("\n") == [
        "PLAY [webservers] **************************************************************",
        'fatal: [web2]: FAILED! => {"changed": false, "msg": "Unable to start service nginx"}',
        "hint: see systemctl status",
        "detail: unit nginx.service",
        "TASK [install nginx] changed:web3 ok:web1,web2",
        "TASK [start nginx] failed:web2 ok:web1,web3",
        "RECAP: web1 ok=2 changed=0 unreachable=0 failed=0 | web2 ok=1 changed=0 unreachable=0 failed=1 | "
        "web3 ok=2 changed=1 unreachable=0 failed=0",
        "",
    ]
    assert restore(doc_of(ANSIBLE_RUN)) == out


PULUMI_PREVIEW = """Previewing update (dev)

View in Browser (Ctrl+O): https://app.pulumi.com/acme/shop/dev/previews/1

     Type                              Name              Plan
 +   pulumi:pulumi:Stack               shop-dev          create
 +   aws:s3/bucket:Bucket              assets            create
 ~   aws:ec2/instance:Instance         web               update
 -   aws:iam/role:Role                 legacy            delete

Resources:
    + 2 to create
    ~ 1 to update
    - 1 to delete
"""


def test_pulumi_preview_summary():
    doc = doc_of(PULUMI_PREVIEW)
    restored = restore(doc)
    assert restored.split("\n") == [
        "Previewing update (dev)", "Resources:", "OPS: +2 ~1 -1",
        "A pulumi:pulumi:Stack shop-dev", "A aws:s3/bucket:Bucket assets", "M aws:ec2/instance:Instance web",
        "D aws:iam/role:Role legacy", ""]
    assert not doc["dictionary"]["paths"]  # each resource named once: written in place


CLOUDFORMATION_EVENTS = """aws cloudformation describe-stack-events --stack-name shop
---------------------------------------------------------------
|  Timestamp            |  Status               |  Resource    |
|-----------------------|-----------------------|--------------|
|  2024-05-01T10:00:00  |  CREATE_IN_PROGRESS   |  Assets      |
|  2024-05-01T10:00:05  |  CREATE_IN_PROGRESS   |  Role        |
|  2024-05-01T10:00:09  |  CREATE_COMPLETE      |  Assets      |
---------------------------------------------------------------
"""


def test_cloudformation_event_counts():
    out = token_text(doc_of(CLOUDFORMATION_EVENTS))
    lines = out.split("\n")
    assert lines[0] == "aws cloudformation describe-stack-events --stack-name shop"
    assert lines[1] == "EVENTS: CREATE_COMPLETE=1 CREATE_IN_PROGRESS=2"
    assert "| 2024-05-01T10:00:09 | CREATE_COMPLETE | Assets |" in lines
    assert not any(set(line) <= set("|-") and line for line in lines)


HELM_INSTALL = """Release "shop" does not exist. Installing it now.
NAME: shop
LAST DEPLOYED: Mon May  1 10:00:00 2024
NAMESPACE: default
STATUS: deployed
REVISION: 1
NOTES:
1. Get the application URL by running these commands:
  export POD_NAME=$(kubectl get pods -l "app=shop" -o jsonpath="{.items[0].metadata.name}")
"""


def test_helm_status_lines_joined():
    out = token_text(doc_of(HELM_INSTALL))
    assert out == ('Release "shop" does not exist. Installing it now.\n'
                   "NAME: shop | LAST DEPLOYED: Mon May 1 10:00:00 2024 | NAMESPACE: default | STATUS: deployed | "
                   "REVISION: 1\n")


PROTOC_RUN = """protoc -I proto -I third_party --go_out=gen/go --go-grpc_out=gen/go proto/shop/v1/order.proto
mkdir -p gen/go/shop/v1 && cp buf.gen.yaml gen/go/ && echo "regenerating shop v1 stubs into gen/go"
using protoc-gen-go v1.33.0 and protoc-gen-go-grpc v1.3.0 from ./bin, include path proto:third_party
proto/shop/v1/order.proto:12:3: "Money" is not defined.
proto/shop/v1/order.proto:14:5: warning: Import google/protobuf/empty.proto is unused.
proto/shop/v1/order.proto:20:3: "Currency" is not defined.
"""


def test_protoc_kindless_errors_count_and_paths_restore():
    doc = doc_of(PROTOC_RUN)
    out = token_text(doc)
    assert "PROTOC: 2 errors, 1 warnings" in out.split("\n")
    assert not any(line.startswith("error proto/") for line in out.split("\n"))
    assert restore(doc).split("\n")[-5:] == [
        'error proto/shop/v1/order.proto:12: "Money" is not defined.',
        "warning proto/shop/v1/order.proto:14: Import google/protobuf/empty.proto is unused.",
        'error proto/shop/v1/order.proto:20: "Currency" is not defined.',
        "\u2026 2 more lines not shown",  # the mkdir and plugin-version lines
        "",
    ]


def test_protoc_summary_counts_the_lines_it_leaves_out():
    # A protoc command, then a file listing in the same paste: the listing is no protoc output, and every
    # line the summary drops is counted in its note.
    names = [f"/usr/share/vim/vim90/syntax/proto{i}.vim" for i in range(300)]
    names[7] = "/usr/share/maven-repo/com/google/errorprone/error_prone_parent-2.18.0.pom"
    text = "$ protoc -I. --cpp_out=gen api.proto\n" + "\n".join(names) + "\n"
    back = restore(doc_of(text))
    if back != text:
        lines = back.split("\n")
        notes = [line for line in lines if line.startswith("\u2026 ") and line.endswith(" more lines not shown")]
        assert len(notes) == 1
        kept = [line for line in names if line in lines]
        assert int(notes[0].split()[1]) == len(names) - len(kept)


@pytest.mark.parametrize("end", ["", "\n", "\r\n"])
def test_container_json_records_become_their_messages(end):
    # Docker's json-file records: "log", "stream", "time".
    text = ('{"log":"listening on :8080","stream":"stdout","time":"2024-05-01T10:00:00Z"}\n'
            'plain line in between\n'
            '{"log":"slow request","stream":"stderr","time":"2024-05-01T10:00:01Z"}\n'
            'done\n'
            '{"log":"shutting down","stream":"stdout","time":"2024-05-01T10:00:02Z"}' + end)
    restored = restore(doc_of(text))
    assert restored == "listening on :8080\nplain line in between\nslow request\ndone\nshutting down" + end


@pytest.mark.parametrize("end", ["", "\n"])
def test_service_json_log_keeps_its_fields(end):
    # A service's own JSON log is not the container runtime's record: time, level and ids stay.
    text = ('{"time":"2024-05-01T10:00:00Z","level":"info","message":"listening on :8080"}\n'
            '{"message":"upstream timeout","level":"error","status":504,'
            '"trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"}' + end)
    assert restore(doc_of(text)) == text


@pytest.mark.parametrize("end", ["", "\n"])
def test_one_record_keeps_its_line_end(end):
    text = '{"log":"listening on :8080","stream":"stdout","time":"2024-05-01T10:00:00Z"}' + end
    assert restore(doc_of(text)) == "listening on :8080" + end


@pytest.mark.parametrize("end", ["", "\n"])
def test_pod_reference_becomes_tokens_and_comes_back(end):
    # A build step beside the pod makes the container plugin sure enough to outrank the path plugin.
    text = "Step 2/4 : RUN make\nPulling image for kube-system/coredns-5d78c9869d-7xk2p on node-3" + end
    doc = doc_of(text)
    # Keys named once are written back in place: the pod reference reads as it was.
    assert token_text(doc) == text and not doc["dictionary"]["paths"] and not doc["dictionary"]["packages"]
    assert restore(doc) == text


def test_three_resource_plan_sample_is_one_short_summary():
    assert len(PLAN_3.encode()) < 2048
    restored = restore(doc_of(PLAN_3)).split("\n")
    assert restored[1:] == ["PLAN: +1 ~1 -1", "A aws_instance.web_server", "M aws_s3_bucket.assets",
                            "D aws_iam_role.legacy_role", "computed: 4 attrs", ""]


@pytest.mark.parametrize("text", [
    "hello there\nnothing to see\n",
    "plain words without a tool\n" * 3,
    "Plan: nothing of a plan here\n",
])
def test_unrecognised_texts_come_back(text):
    assert restore(doc_of(text)) == text


def test_container_log_round_trip_keeps_messages_and_pods():
    text = container_log(3000)
    doc = doc_of(text)
    restored = restore(doc)
    in_lines, out_lines = text.split("\n"), restored.split("\n")
    assert len(out_lines) == len(in_lines)
    for a, b in zip(in_lines, out_lines):
        if a.startswith("{"):
            assert b == json.loads(a)["message"]
        else:
            assert b == a


@pytest.mark.parametrize("text", [
    '{"level":"info","message":"using key AKIAIOSFODNN7EXAMPLE now"}\nkube-system/coredns-5d78c9869d-7xk2p\n',
    "Terraform will perform the following actions:\n  # aws_instance.web_server will be created\n"
    "Plan: 1 to add, 0 to change, 0 to destroy.\nError: bad key AKIAIOSFODNN7EXAMPLE\n",
])
def test_secrets_do_not_leave(text):
    doc = quenchlet.compress(text)
    assert "AKIAIOSFODNN7EXAMPLE" not in doc
    assert "AKIAIOSFODNN7EXAMPLE" not in quenchlet.decompress(doc)


@pytest.mark.slow
def test_container_log_round_trip_on_the_parallel_road():
    text = container_log(9000, seed=11)
    assert len(text.encode()) >= 1 << 20
    restored = restore(doc_of(text))
    expected = "\n".join(json.loads(line)["message"] if line.startswith("{") else line
                         for line in text.split("\n"))
    assert restored == expected


def terraform_plan(resources):
    verbs = [("created", "+"), ("updated in-place", "~"), ("destroyed", "-")]
    blocks = []
    for i in range(resources):
        verb, sign = verbs[i % 3]
        blocks.append(f"  # aws_instance.app_server_{i:02d} will be {verb}\n"
                      f"  {sign} resource \"aws_instance\" \"app_server_{i:02d}\" {{\n"
                      f"      {sign} ami           = \"ami-0c55b159cbfafe1f0\"\n"
                      f"      {sign} id            = (known after apply)\n"
                      f"      {sign} instance_type = \"t3.micro\"\n    }}\n")
    return ("Terraform will perform the following actions:\n\n" + "\n".join(blocks) +
            f"\nPlan: {resources} to add, 0 to change, 0 to destroy.\n")


@pytest.mark.parametrize("packed", [False, True], ids=["blank lines between blocks", "no blank lines"])
def test_long_plan_on_the_main_road(packed):
    # The plan is one run however blank lines cut it: the summary names every resource and the totals once.
    text = terraform_plan(30)
    if packed:
        text = text.replace("\n\n", "\n")
    assert len(text.encode()) > 2048
    lines = restore(doc_of(text)).split("\n")
    addresses = [f"{'AMD'[i % 3]} aws_instance.app_server_{i:02d}" for i in range(30)]
    assert lines == ["Terraform will perform the following actions:", "PLAN: +30 ~0 -0", *addresses,
                     "computed: 30 attrs", ""]


def test_ansible_recap_summarised_on_the_main_road():
    parts = ["PLAY [webservers] " + "*" * 60, ""]
    for t in range(25):
        parts.append(f"TASK [step {t} configure service number {t}] " + "*" * 50)
        parts += [("changed" if (t + h) % 4 == 0 else "ok") + f": [web{h}]" for h in range(1, 6)]
        parts.append("")
    parts.append("PLAY RECAP " + "*" * 60)
    parts += [f"web{h}                       : ok=25   changed=6    unreachable=0    failed=0" for h in range(1, 6)]
    text = "\n".join(parts) + "\n"
    # The run, from its play through its recap, reads as one summary: one line per task, then the recap.
    lines = restore(doc_of(text)).split("\n")
    assert lines[0] == parts[0] and lines[-1] == ""
    for t in range(25):
        changed = ",".join(f"web{h}" for h in range(1, 6) if (t + h) % 4 == 0)
        ok = ",".join(f"web{h}" for h in range(1, 6) if (t + h) % 4)
        assert lines[1 + t] == f"TASK [step {t} configure service number {t}] changed:{changed} ok:{ok}"
    assert lines[26] == "RECAP: " + " | ".join(f"web{h} ok=25 changed=6 unreachable=0 failed=0" for h in range(1, 6))
    assert len(lines) == 28


# ---- Several runs of one tool in one text: each run keeps its command line and its outcome ----------------

REACH = pathlib.Path(__file__).parent / "fixtures" / "reach"
HELM_FAILED = (REACH / "helm_install_failed_written.txt").read_text()
HELM_OK = (REACH / "helm_upgrade_ok_written.txt").read_text()
HELM_ROLLBACK = "user@deploy:~$ helm rollback payments 13\nRollback was a success! Happy Helming!\n"

TF_PLAN_RUN = """$ terraform plan -out=tf.plan
aws_s3_bucket.assets: Refreshing state... [id=shop-assets]

Terraform will perform the following actions:

  # aws_instance.web will be created
  + resource "aws_instance" "web" {
      + ami           = "ami-0c55b159cbfafe1f0"
      + instance_type = "t3.micro"
    }

Plan: 1 to add, 0 to change, 0 to destroy.
"""
TF_APPLY_RUN = """$ terraform apply tf.plan
aws_instance.web: Creating...
aws_instance.web: Still creating... [10s elapsed]
╷
│ Error: creating EC2 Instance: InvalidAMIID.NotFound: The image id does not exist
│
│   with aws_instance.web,
│   on main.tf line 12, in resource "aws_instance" "web":
│   12: resource "aws_instance" "web" {
│
╵
"""
TF_DESTROY_RUN = """ci@runner:~/infra$ terraform destroy -auto-approve
aws_s3_bucket.assets: Refreshing state... [id=shop-assets]
aws_s3_bucket.assets: Destroying... [id=shop-assets]
aws_s3_bucket.assets: Destruction complete after 1s

Destroy complete! Resources: 1 destroyed.
"""
ANSIBLE_SITE_RUN = """$ ansible-playbook -i inventory site.yml
PLAY [webservers] **************************************************************

TASK [Gathering Facts] *********************************************************
ok: [web1]
ok: [web2]

TASK [nginx : install nginx] ***************************************************
changed: [web1]
fatal: [web2]: FAILED! => {"changed": false, "msg": "No package matching 'nginx' found available"}

PLAY RECAP *********************************************************************
web1                       : ok=2    changed=1    unreachable=0    failed=0    skipped=0    rescued=0    ignored=0
web2                       : ok=1    changed=0    unreachable=0    failed=1    skipped=0    rescued=0    ignored=0
"""
ANSIBLE_DB_RUN = """$ ansible-playbook -i inventory db.yml
PLAY [dbservers] ***************************************************************

TASK [Gathering Facts] *********************************************************
ok: [db1]

TASK [postgres : start service] ************************************************
changed: [db1]

PLAY RECAP *********************************************************************
db1                        : ok=2    changed=1    unreachable=0    failed=0    skipped=0    rescued=0    ignored=0
"""
PULUMI_PREVIEW_RUN = """$ pulumi preview
Previewing update (dev)

     Type                 Name        Plan
 +   pulumi:pulumi:Stack  shop-dev    create
 +   └─ aws:s3:Bucket     assets      create

Resources:
    + 2 to create
"""
PULUMI_UP_RUN = """$ pulumi up --yes
Updating (dev)

     Type                 Name        Status                  Info
 +   pulumi:pulumi:Stack  shop-dev    **creating failed**     1 error
 +   └─ aws:s3:Bucket     assets      **creating failed**     1 error

Diagnostics:
  aws:s3:Bucket (assets):
    error: creating S3 Bucket (assets-1234): BucketAlreadyExists

Resources:
    1 unchanged

Duration: 4s
"""
CFN_SHOP_RUN = "$ aws cloudformation describe-stack-events --stack-name shop --output text\n" + "".join(
    f"STACKEVENTS\tshop\tCREATE_COMPLETE\tAWS::S3::Bucket\t2026-12-14T21:00:{i:02d}Z\tBucket{i}\n" for i in range(12)
)
CFN_BILLING_RUN = (
    "$ aws cloudformation describe-stack-events --stack-name billing --output text\n"
    "STACKEVENTS\tbilling\tROLLBACK_COMPLETE\tAWS::CloudFormation::Stack\t2026-12-14T21:10:09Z\n"
    'STACKEVENTS\tQueue\tCREATE_FAILED\tAWS::SQS::Queue\t2026-12-14T21:10:05Z\tResource handler returned message: "Access denied"\n'
    + "".join(f"STACKEVENTS\tQueue{i}\tCREATE_IN_PROGRESS\tAWS::SQS::Queue\t2026-12-14T21:10:{i:02d}Z\n" for i in range(10))
)
PROTOC_ORDER_RUN = "$ protoc -I proto --go_out=gen/go proto/shop/v1/order.proto\n" + "".join(
    f'proto/shop/v1/order.proto:{10 + i}:3: "Money{i}" is not defined.\n' for i in range(12)
)
PROTOC_CART_RUN = '$ protoc -I proto --go_out=gen/go proto/shop/v1/cart.proto\nproto/shop/v1/cart.proto:7:1: Expected "message".\n'

# Each run with the lines it must still show after the round trip: its command line, then its outcome.
HELM_FAILED_R = (HELM_FAILED, ["$ helm upgrade --install ledger", "Error: INSTALLATION FAILED: 8 errors occurred:"])
HELM_OK_R = (HELM_OK, ["$ helm upgrade --install payments", 'Release "payments" has been upgraded.', "NAME: payments",
                       "STATUS: deployed", "REVISION: 14"])
# A rollback's two lines read shorter as written than summarised ("ROLLBACK: success") when no other run
# shares their slice: either way the outcome stays in the run's own part.
HELM_ROLLBACK_R = (HELM_ROLLBACK, ["user@deploy:~$ helm rollback payments 13", " success"])
TF_PLAN_R = (TF_PLAN_RUN, ["$ terraform plan -out=tf.plan", "PLAN: +1 ~0 -0"])
TF_APPLY_R = (TF_APPLY_RUN, ["$ terraform apply tf.plan", "Error: creating EC2 Instance"])
TF_DESTROY_R = (TF_DESTROY_RUN, ["ci@runner:~/infra$ terraform destroy -auto-approve",
                                 "Destroy complete! Resources: 1 destroyed."])
ANSIBLE_SITE_R = (ANSIBLE_SITE_RUN, ["$ ansible-playbook -i inventory site.yml",
                                     "web2 ok=1 changed=0 unreachable=0 failed=1"])
ANSIBLE_DB_R = (ANSIBLE_DB_RUN, ["$ ansible-playbook -i inventory db.yml", "db1 ok=2 changed=1 unreachable=0 failed=0"])
PULUMI_PREVIEW_R = (PULUMI_PREVIEW_RUN, ["$ pulumi preview", "OPS: +2 ~0 -0\n"])
PULUMI_UP_R = (PULUMI_UP_RUN, ["$ pulumi up --yes", "error: creating S3 Bucket (assets-1234): BucketAlreadyExists",
                               "failed=2"])
CFN_SHOP_R = (CFN_SHOP_RUN, ["--stack-name shop", "CREATE_COMPLETE"])
CFN_BILLING_R = (CFN_BILLING_RUN, ["--stack-name billing", "ROLLBACK_COMPLETE", "CREATE_FAILED"])
PROTOC_ORDER_R = (PROTOC_ORDER_RUN, ["proto/shop/v1/order.proto\n", "is not defined"])
PROTOC_CART_R = (PROTOC_CART_RUN, ["proto/shop/v1/cart.proto\n", 'Expected "message"'])

SEVERAL_RUNS = [
    pytest.param([HELM_FAILED_R, HELM_OK_R], id="helm failed then upgraded"),
    pytest.param([HELM_OK_R, HELM_FAILED_R, HELM_ROLLBACK_R], id="helm three runs behind two prompts"),
    pytest.param([TF_PLAN_R, TF_APPLY_R], id="terraform plan then failed apply"),
    pytest.param([TF_PLAN_R, TF_APPLY_R, TF_DESTROY_R], id="terraform three runs"),
    pytest.param([ANSIBLE_SITE_R, ANSIBLE_DB_R], id="ansible two playbooks"),
    pytest.param([ANSIBLE_DB_R, ANSIBLE_SITE_R, ANSIBLE_DB_R], id="ansible three playbooks"),
    pytest.param([PULUMI_PREVIEW_R, PULUMI_UP_R], id="pulumi preview then failed up"),
    pytest.param([PULUMI_UP_R, PULUMI_PREVIEW_R, PULUMI_UP_R], id="pulumi three runs"),
    pytest.param([CFN_SHOP_R, CFN_BILLING_R], id="cloudformation two stacks"),
    pytest.param([PROTOC_ORDER_R, PROTOC_CART_R, PROTOC_ORDER_R], id="protoc three runs"),
]


@pytest.mark.parametrize("runs", SEVERAL_RUNS)
def test_several_runs_each_keep_command_and_outcome(runs):
    restored = restore(doc_of("".join(text for text, _ in runs)))
    # Each run's outcome lines stand between its command line and the next run's.
    heads = []
    for _, (command, *_) in runs:
        heads.append(restored.find(command, heads[-1] + 1 if heads else 0))
        assert heads[-1] >= 0, (command, restored)
    for k, (_, (_, *outcome)) in enumerate(runs):
        own = restored[heads[k]:heads[k + 1] if k + 1 < len(heads) else len(restored)]
        for line in outcome:
            assert line in own, (line, own)
    assert restored.endswith("\n")
