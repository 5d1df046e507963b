"""aiortc 1.4's SCTP reassembly with one fault mended; imported by every test viewer."""

from aiortc import rtcsctptransport
from aiortc.utils import uint16_add, uint16_gt


def _pop_messages(self):
    """aiortc 1.4's `InboundStream.pop_messages` with one fault mended: after handing over
    a message it went on as if the next message continued the last one, so when another
    stream's chunk sat between the two in TSN order it stopped, and a complete message that
    was next in sequence stayed in the reassembly until another chunk of its stream came.
    That happens when a lost fragment of one message is retransmitted after the next
    message arrived whole (a loaded machine drops datagrams): in request and reply traffic
    nothing more comes on that stream, and its replies stop for good."""
    pos = 0
    start_pos = None
    while pos < len(self.reassembly):
        chunk = self.reassembly[pos]
        if start_pos is None:
            ordered = not (chunk.flags & rtcsctptransport.SCTP_DATA_UNORDERED)
            if not (chunk.flags & rtcsctptransport.SCTP_DATA_FIRST_FRAG):
                if ordered:
                    break
                pos += 1
                continue
            if ordered and uint16_gt(chunk.stream_seq, self.sequence_number):
                break
            expected_tsn = chunk.tsn
            start_pos = pos
        elif chunk.tsn != expected_tsn:
            if ordered:
                break
            start_pos = None
            pos += 1
            continue

        if chunk.flags & rtcsctptransport.SCTP_DATA_LAST_FRAG:
            user_data = b"".join(c.user_data for c in self.reassembly[start_pos:pos + 1])
            self.reassembly = self.reassembly[:start_pos] + self.reassembly[pos + 1:]
            if ordered and chunk.stream_seq == self.sequence_number:
                self.sequence_number = uint16_add(self.sequence_number, 1)
            pos = start_pos
            start_pos = None  # the next message starts afresh
            yield (chunk.stream_id, chunk.protocol, user_data)
            continue
        pos += 1
        expected_tsn = rtcsctptransport.tsn_plus_one(expected_tsn)


rtcsctptransport.InboundStream.pop_messages = _pop_messages
