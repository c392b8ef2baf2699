// The built-in model tiers: [] until loaded, null when the program could not say.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import type { ModelTier } from '../types';

export function useTiers(): ModelTier[] | null {
  const [tiers, setTiers] = useState<ModelTier[] | null>([]);
  useEffect(() => {
    api
      .models()
      .then((r) => setTiers(r.models ?? []))
      .catch(() => setTiers(null));
  }, []);
  return tiers;
}
