// The legacy command state of one session. The commands themselves are not
// served yet; the session record already holds one object per connection.
#pragma once

class Broker {};
