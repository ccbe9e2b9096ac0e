"""Generated cloud log exports: GCP logging entries, Azure Monitor rows and CloudWatch events, one JSON
object per line, the same for the same seed. `gcp_export(n)` etc. return (text, messages)."""
import json
import random
import uuid

TEMPLATES = [
    "Processed order {n} for customer {c} in {ms} ms",
    "Cache miss for key product:{n}, loading from database",
    "Payment authorised for order {n} amount={a} currency=EUR",
    "Retrying call to inventory service (attempt {k} of 3)",
    "User {c} signed in from web client",
    "Scheduled job cleanup-sessions finished, removed {k} entries",
    "Slow query on orders table took {ms} ms",
    "Connection pool usage at {k}0 percent",
]


def _message(rng):
    return rng.choice(TEMPLATES).format(n=rng.randrange(100000, 999999), c=rng.randrange(1000, 9999),
                                        ms=rng.randrange(3, 900), a=f"{rng.randrange(1, 500)}.{rng.randrange(100):02d}",
                                        k=rng.randrange(1, 9))


def _stamp(i, digits=6):
    return f"2024-05-01T{10 + i // 3600 % 12:02d}:{i // 60 % 60:02d}:{i % 60:02d}.{i * 7919 % 10**digits:0{digits}d}Z"


def gcp_entry(i, message, rng):
    pod = f"orders-api-7f9c6b5d4-{rng.choice(['x2kqz', 'm8wpl', 'c4rtv'])}"
    return json.dumps({
        "insertId": f"{rng.getrandbits(48):012x}",
        "jsonPayload": {"message": message, "logger": "app.orders", "thread": f"worker-{rng.randrange(8)}"},
        "resource": {"type": "k8s_container", "labels": {
            "project_id": "shop-prod-4411", "location": "europe-west1", "cluster_name": "prod-gke-1",
            "namespace_name": "orders", "pod_name": pod, "container_name": "orders-api"}},
        "timestamp": _stamp(i),
        "severity": rng.choice(["INFO", "INFO", "INFO", "WARNING", "ERROR"]),
        "labels": {"k8s-pod/app": "orders-api", "compute.googleapis.com/resource_name": "gke-prod-pool-1-node-3"},
        "logName": "projects/shop-prod-4411/logs/stdout",
        "receiveTimestamp": _stamp(i + 1, 9),
    }, separators=(",", ":"))


def azure_row(i, message, rng):
    return json.dumps({
        "TimeGenerated": _stamp(i, 7),
        "resourceId": "/SUBSCRIPTIONS/6F1C2A3B-0000-4C5D-9E8F-123456789ABC/RESOURCEGROUPS/RG-SHOP-PROD/PROVIDERS/"
                      "MICROSOFT.WEB/SITES/SHOP-ORDERS-API",
        "Category": "AppServiceConsoleLogs",
        "OperationName": "Microsoft.Web/sites/log",
        "Level": rng.choice(["Informational", "Informational", "Warning", "Error"]),
        "properties": {"message": message, "host": f"lw1sdlwk0000{rng.randrange(10)}",
                       "containerId": f"{rng.getrandbits(64):016x}"},
        "TenantId": "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0",
        "Type": "AppServiceConsoleLogs",
        "_ResourceId": "/subscriptions/6f1c2a3b-0000-4c5d-9e8f-123456789abc/resourcegroups/rg-shop-prod/providers/"
                       "microsoft.web/sites/shop-orders-api",
    }, separators=(",", ":"))


def cloudwatch_event(i, message, rng):
    request = str(uuid.UUID(int=rng.getrandbits(128)))
    level = rng.choice(["INFO", "INFO", "WARN", "ERROR"])
    body = f"{_stamp(i, 3)}\t{request}\t{level}\t{message}"
    return json.dumps({
        "timestamp": 1714557600000 + i * 137,
        "message": body,
        "logStream": f"2024/05/01/[$LATEST]{rng.getrandbits(128):032x}",
        "logGroup": "/aws/lambda/orders-api",
        "ingestionTime": 1714557600000 + i * 137 + 412,
        "eventId": str(rng.getrandbits(180)),
    }, separators=(",", ":")), body


def export(kind, size, seed=7):
    """A JSON-lines export of about `size` bytes and the record messages, in order."""
    rng = random.Random(seed)
    lines, messages, total, i = [], [], 0, 0
    while total < size:
        message = _message(rng)
        if kind == "gcp":
            line = gcp_entry(i, message, rng)
        elif kind == "azure":
            line = azure_row(i, message, rng)
        else:
            line, message = cloudwatch_event(i, message, rng)
        lines.append(line)
        messages.append(message)
        total += len(line) + 1
        i += 1
    return "\n".join(lines) + "\n", messages


if __name__ == "__main__":
    import pathlib
    import sys
    out = pathlib.Path(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 2 << 20
    out.mkdir(parents=True, exist_ok=True)
    for kind in ("gcp", "azure", "cloudwatch"):
        (out / f"{kind}_export.jsonl").write_text(export(kind, size)[0])
