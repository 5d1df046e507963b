"""The end-to-end viewer: `peer` drives sessions with the agent, `session_crypto` is the
viewer's side of the session security protocol."""

from .peer import (ALL_CAPABILITIES, BULK, CONTROL, INPUT, VIDEO_CAPABILITIES, AuthFailed, ConnectRefused,
                   ViewerDevice, ViewerSession, data_message, start_session)

__all__ = ["ALL_CAPABILITIES", "BULK", "CONTROL", "INPUT", "VIDEO_CAPABILITIES", "AuthFailed", "ConnectRefused",
           "ViewerDevice", "ViewerSession", "data_message", "start_session"]
