# Stands in front of any real binding on this machine, so that the tests
# of a helper without one hold everywhere.
raise ImportError("blpapi hidden by the helper's tests")
