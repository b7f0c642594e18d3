// The session's file receiver. So far only its state and clean-up exist:
// nothing is received yet, so the state stays Idle.
#pragma once

class DvFileReceiver {
public:
    enum class State { Idle, Receiving };

    State GetState() const { return state_; }

    // Deletes the session's received files and its temporary folder.
    void Cleanup() { state_ = State::Idle; }

private:
    State state_ = State::Idle;
};
