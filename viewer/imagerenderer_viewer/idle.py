"""The host's side of the module's wake-up protocol: idle callbacks that
serve the views with queued work within a budget, one step at a time."""
import time

IDLE_BUDGET = 0.008  # seconds of rendering per idle callback
# The two passes a view's queued work goes through, in this order.
FAST, QUALITY = 'fast', 'quality'


class IdleStats(object):
    """Durations of idle callbacks and of single idle steps, in seconds."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.callbacks = 0
        self.longest_callback = 0.0
        self.steps = 0
        self.longest_step = 0.0

    def callback(self, seconds):
        self.callbacks += 1
        self.longest_callback = max(self.longest_callback, seconds)

    def step(self, seconds):
        self.steps += 1
        self.longest_step = max(self.longest_step, seconds)


class IdleScheduler(object):
    """The host's side of the wake-up protocol. `wakeup` is the callable for
    the module's `init`: it asks `schedule` (e.g. Tk's after_idle) for one
    call of `run` and ignores further wake-ups until that call comes. `run`
    serves the sessions with queued work in turn, one idle step at a time,
    until none has work or `budget` seconds have passed, and then asks for
    another call if work is left, so that input is handled in between. Once
    no session has work, each call gives one step to `background` (a
    callable that returns True while it has more), such as decoding ahead."""

    def __init__(self, schedule, budget=IDLE_BUDGET, clock=time.time):
        self.schedule = schedule
        self.budget = budget
        self.clock = clock
        self.active = []
        self.pending = False
        self.background = None
        self.stats = IdleStats()

    def wakeup(self):
        if self.pending:
            return
        self.pending = True
        self.schedule(self.run)

    def activate(self, session):
        if session not in self.active:
            self.active.append(session)

    def deactivate(self, session):
        if session in self.active:
            self.active.remove(session)

    def idle(self):
        return not self.active and not self.pending

    def run(self):
        self.pending = False
        start = self.clock()
        served = []
        while self.active:
            session = self.active.pop(0)
            before = self.clock()
            more = session.step()
            after = self.clock()
            self.stats.step(after - before)
            if session not in served:
                served.append(session)
            if more:
                self.active.append(session)
            if after - start >= self.budget:
                break
        for session in served:
            session.after_steps()
        self.stats.callback(self.clock() - start)
        if self.active:
            self.wakeup()
        elif self.background is not None and (served or self.background()):
            # Painting has just ended, or the background has more: once more.
            self.wakeup()
