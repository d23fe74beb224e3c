"""vexa.call against `vexa serve` running the sample program over an SQLite queue."""

from __future__ import annotations

import pytest

from vexa import call


def test_answer_fields_and_result_sets(served) -> None:
    answer = call.call(served["qmgr"], "ACCTQRY", {"acct": "1001", "amt": "5"}, timeout=30,
                       request_queue=served["request_queue"], answer_queue=served["answer_queue"])
    assert answer["acct"] == "1001" and answer["owner"] == "holder of 1001"
    with call.Client(served["qmgr"], served["request_queue"], served["answer_queue"]) as client:
        full = client.invoke("ACCTQRY", {"acct": "7"}, timeout=30)
        assert full.fields["owner"] == "holder of 7" and int(full.fields["runs"]) >= 2
        assert [t.name for t in full.tables][:1] == ["balances"]


@pytest.mark.parametrize("fields, errno, text", [
    ({"acct": "0"}, 404, "no such account"),
    ({}, 1001, "acct is missing"),
])
def test_error_answers_raise_with_number_and_text(served, fields, errno: int, text: str) -> None:
    with pytest.raises(call.AnswerError) as e:
        call.call(served["qmgr"], "ACCTQRY", fields, timeout=30, request_queue=served["request_queue"],
                  answer_queue=served["answer_queue"])
    assert e.value.errno == errno and text in e.value.text


def test_failures_carry_the_library_status(served) -> None:
    with pytest.raises(call.CallError) as e:
        call.call(served["qmgr"], "ACCTQRY", {"acct": "1"}, timeout=5, request_queue="PY.NOBODY",
                  answer_queue="PY.NOBODY.ANS")
    assert e.value.status == -4  # no live server reads that queue
    with pytest.raises(call.CallError) as e:
        call.call("NOSUCHQM", "ACCTQRY", {}, request_queue="A", answer_queue="B")
    assert e.value.status == -3
